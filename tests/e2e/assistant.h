#pragma once

// A user's machine for end-to-end cases: a home with the token in the keyring and saved settings
// that ask for a connect at launch, the mainland line of the test build played by a scripted
// TLS server, and the assistant started as its own process.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/settings.h"
#include "platform/credentials.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_upstream.h"

namespace e2e {

using namespace std::chrono_literals;

inline const std::string Token = "sk-orv-e2e-0123456789abcdef";
inline const std::string LocalKey = "LocalKey0123456789abcdefghijklmnopqrstuvwxy";  // 43 bytes
inline const std::string Model = "gpt-e2e";

// The Responses event stream of one finished answer: the assistant message as an output item,
// then the completion with the response's id, model and `usage`.
inline support::Reply answerStream(const std::string& text,
                                   const nlohmann::json& usage = {{"input_tokens", 1},
                                                                  {"output_tokens", 1},
                                                                  {"total_tokens", 2}}) {
  const nlohmann::json item = {
      {"type", "message"},
      {"id", "msg_e2e"},
      {"role", "assistant"},
      {"status", "completed"},
      {"content", {{{"type", "output_text"}, {"text", text}, {"annotations", nlohmann::json::array()}}}}};
  const nlohmann::json done = {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}};
  const nlohmann::json completed = {
      {"type", "response.completed"},
      {"response", {{"id", "resp_e2e"}, {"model", Model}, {"usage", usage}}}};
  const std::string body = "event: response.output_item.done\ndata: " + done.dump() +
                           "\n\nevent: response.completed\ndata: " + completed.dump() + "\n\n";
  return support::replyWith(200, body, {{"Content-Type", "text/event-stream"}});
}

// A line of the test build (the mainland line unless `endpoint` names the other): the model list
// for the connect (`models`), and for every Responses call whatever `responses` answers.
class Line {
 public:
  explicit Line(std::function<support::Reply(const support::UpstreamRequest&)> responses,
                std::vector<std::string> models = {Model}, std::string_view endpoint = common::settings::MainlandLine)
      : responses_(std::move(responses)),
        models_(std::move(models)),
        upstream_([this](const support::UpstreamRequest& r) { return answer(r); }, support::linePort(endpoint)) {}

  std::vector<support::UpstreamRequest> requests() const { return upstream_.requests(); }
  // The Responses calls that reached the line.
  std::vector<support::UpstreamRequest> responseCalls() const {
    std::vector<support::UpstreamRequest> out;
    for (auto& r : upstream_.requests()) {
      if (r.target == "/v1/responses") out.push_back(r);
    }
    return out;
  }

 private:
  support::Reply answer(const support::UpstreamRequest& r) {
    if (r.method == "GET" && r.target == "/v1/models") {
      nlohmann::json list = {{"object", "list"}, {"data", nlohmann::json::array()}};
      for (const auto& id : models_) list["data"].push_back({{"id", id}});
      return support::replyWith(200, list.dump(), {{"Content-Type", "application/json"}});
    }
    return responses_(r);
  }

  std::function<support::Reply(const support::UpstreamRequest&)> responses_;
  std::vector<std::string> models_;
  support::TlsUpstream upstream_;
};

struct Outcome {
  std::optional<int> status;  // nothing when it did not end in time
  std::string output;         // standard output and standard error together
};

enum class Output { Both, StdoutOnly };

// Runs a program (found on the search path) to its end, its input empty, its output collected;
// `limit` bounds the whole run.
inline Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env, const std::string& cwd = {},
                          std::chrono::seconds limit = 120s, Output output = Output::Both) {
  const std::string errors = output == Output::Both ? "2>&1" : "2>/dev/null";
  std::vector<std::string> shArgs{"-c", "exec \"$0\" \"$@\" </dev/null " + errors, program};
  shArgs.insert(shArgs.end(), args.begin(), args.end());
  support::Child child("/bin/sh", shArgs, env, cwd);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Outcome run;
  while (auto line = child.readLine(
             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
    run.output += *line + "\n";
  }
  run.status = child.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1s))));
  return run;
}

class Machine : public ::testing::Test {
 protected:
  support::TempDir home;

  std::string codexHome() const { return home / ".codex"; }
  std::string assistantDir() const { return home / ".config/Orvane/ConnectionAssistant"; }

  // The token in the keyring and settings that connect at launch on the mainland line.
  void SetUp() override {
    ASSERT_TRUE(platform::SaveToken(Token));
    std::filesystem::create_directories(assistantDir());
    std::filesystem::create_directories(home / "project");
    support::writeFile(assistantDir() + "/settings.json",
                       R"({"endpoint":")" + std::string(common::settings::MainlandLine) + R"(","model":")" + Model +
                           R"(","local_key":")" + LocalKey + R"(","auto_connect":true})");
  }

  // More of the user's environment, for the assistant and the CLI alike.
  std::map<std::string, std::optional<std::string>> userEnv;

  std::map<std::string, std::optional<std::string>> env() const {
    std::map<std::string, std::optional<std::string>> vars{{"HOME", home.path()},
                                                           {"XDG_CONFIG_HOME", std::nullopt},
                                                           {"CODEX_HOME", codexHome()},
                                                           {"QT_QPA_PLATFORM", "offscreen"}};
    for (const auto& [name, value] : userEnv) vars.insert_or_assign(name, value);
    return vars;
  }

  // The real program; it has connected by itself once the backup says the patch is in place.
  std::unique_ptr<support::Child> startAssistant() const {
    auto c = std::make_unique<support::Child>(ORVANE_E2E_ASSISTANT, std::vector<std::string>{}, env());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Connected once both files are patched: .env gets its lines after config.toml, and a Codex
    // started between the two would still take the proxy.
    const auto connected = [this] {
      return support::readFile(assistantDir() + "/codex-backup.json").find(R"("Phase":"active")") != std::string::npos &&
             support::readFile(codexHome() + "/.env").find("NO_PROXY=127.0.0.1") != std::string::npos;
    };
    while (!connected()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the assistant did not connect at launch";
        return c;
      }
      std::this_thread::sleep_for(50ms);
    }
    return c;
  }

  static void quit(support::Child& c) {
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait(), 0);
  }

  // `codex exec` in the user's project with the Codex home that the assistant patched.
  Outcome codexExec(const std::string& prompt, std::vector<std::string> options = {}) const {
    std::vector<std::string> args{"exec", "--skip-git-repo-check"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(prompt);
    return runProgram(ORVANE_E2E_CODEX, args, env(), home / "project");
  }
};

}  // namespace e2e
