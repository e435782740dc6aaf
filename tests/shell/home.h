#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/temp_dir.h"

namespace testing_shell {

// A user's home with its own configuration directory; the assistant runs against it.
class Home : public ::testing::Test {
 protected:
  support::TempDir home;
  std::string assistantDir() const { return home / ".config/Orvane/ConnectionAssistant"; }
  // The CLI's credentials for the relay, from the settings the assistant saved.
  std::string bearer() const {
    const auto settings = nlohmann::json::parse(support::readFile(assistantDir() + "/settings.json"));
    return "Bearer " + settings["local_key"].get<std::string>();
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", home.path()}, {"XDG_CONFIG_HOME", std::nullopt}, {"CODEX_HOME", std::nullopt}};
  }
  std::unique_ptr<support::Child> start(std::map<std::string, std::optional<std::string>> extra = {},
                                          std::vector<std::string> args = {}, const std::string& cwd = {}) const {
    auto vars = env();
    for (auto& [k, v] : extra) vars[k] = v;
    return std::make_unique<support::Child>(ORVANE_SCRIPTED_ASSISTANT, args, vars, cwd);
  }
  static void quit(support::Child& c) {
    c.write("action 9 0\t\t\t");
    ASSERT_TRUE(c.readUntil("stopped"));
    EXPECT_EQ(c.wait(), 0);
  }
};

}  // namespace testing_shell
