// What an attacker on the machine or in the line's place can do to the running program: it
// survives, says what happened in Chinese, and the next normal request or connect works.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include "codex/config.h"
#include "common/settings.h"
#include "relay/problem.h"
#include "relay/relay_client.h"
#include "shell/home.h"
#include "support/tls_upstream.h"

namespace {

using support::Child;
using testing_relay::Client;
using namespace std::chrono_literals;

const std::string connectAction = "action 1 0\tsk-orv-0123456789\tgpt-x\t";

// The mainland line: the model list, and for each Responses call the next of `answers` (the
// last one again once they run out).
class Line {
 public:
  explicit Line(std::vector<support::Reply> answers)
      : answers_(std::move(answers)),
        upstream_([this](const support::UpstreamRequest& r) { return answer(r); },
                  support::linePort(common::settings::MainlandLine)) {}

 private:
  support::Reply answer(const support::UpstreamRequest& r) {
    if (r.target == "/v1/models") return support::replyWith(200, R"({"data":[{"id":"gpt-x"}]})");
    const std::size_t n = calls_++;
    return answers_[std::min(n, answers_.size() - 1)];
  }

  std::vector<support::Reply> answers_;
  std::atomic<std::size_t> calls_{0};
  support::TlsUpstream upstream_;
};

class Attacked : public testing_shell::Home {
 protected:
  testing_relay::Answer responses() const {
    Client c(17861);
    c.send(testing_relay::request("POST", "/v1/responses", "127.0.0.1:17861", bearer(), "", R"({"model":"gpt-x"})"));
    return c.read();
  }
  static void connect(Child& c) {
    ASSERT_TRUE(c.readUntil("run "));
    c.write(connectAction);
    ASSERT_TRUE(c.readUntil("update 10"));
  }
};

TEST_F(Attacked, AnAnswerHeaderBeyondBeastFailsOneRequestAsTheNetworkProblem) {
  Line line({support::replyWith(200, "{}", {{"X-Big", std::string(65'534, 'a')}}), support::replyWith(200, "{}")});
  auto c = start();
  connect(*c);
  const auto failed = responses();
  EXPECT_EQ(failed.status, 502);
  EXPECT_NE(failed.body.find("network_error"), std::string::npos);
  const auto shown = c->readUntil("update 1");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->substr(13), relay::NetworkProblem.Message);
  EXPECT_EQ(responses().status, 200);
  quit(*c);
}

// 1,100 idle connections against a process allowed 1,024 descriptors: the relay stops accepting
// at its cap, the five-second verification keeps reading its files, and nothing disconnects.
TEST_F(Attacked, IdleConnectionsPastTheDescriptorLimitNeitherExhaustNorDisconnect) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_max, 1'500u);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  Line line({support::replyWith(200, "{}")});
  auto c = std::make_unique<Child>("/usr/bin/prlimit", std::vector<std::string>{"--nofile=1024:1024", ORVANE_SCRIPTED_ASSISTANT}, env());
  connect(*c);
  {
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 1'100; ++i) {
      idle.push_back(std::make_unique<Client>(17861));
      ASSERT_TRUE(idle.back()->connected()) << i;
    }
    // Two verification ticks go by while they are held.
    EXPECT_FALSE(c->readUntil("update 0", 11s));
  }
  EXPECT_EQ(responses().status, 200);
  EXPECT_FALSE(c->readUntil("update 0", 1s));
  quit(*c);
}

// Nested far past anything real, a table header once overflowed the stack inside the TOML
// parser, and at a tenth of the depth the patched file grew quadratically.
TEST_F(Attacked, ADeeplyNestedConfigIsAFormatErrorAndTheNextConnectWorks) {
  Line line({support::replyWith(200, "{}")});
  const std::string config = home / ".codex/config.toml";
  std::filesystem::create_directories(home / ".codex");
  auto c = start();
  ASSERT_TRUE(c->readUntil("run "));
  for (const int depth : {200'000, 20'000}) {
    std::string deep = "[a";
    for (int i = 1; i < depth; ++i) deep += ".a";
    deep += "]\nx = 1\n";
    support::writeFile(config, deep);
    c->write(connectAction);
    const auto refused = c->readUntil("update 00");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->substr(13), codex::errConfigFormat);
    EXPECT_EQ(support::readFile(config), deep);
    EXPECT_FALSE(std::filesystem::exists(assistantDir() + "/codex-backup.json"));
  }
  support::writeFile(config, "model = \"o3\"\n");
  c->write(connectAction);
  EXPECT_TRUE(c->readUntil("update 10"));
  quit(*c);
}

}  // namespace
