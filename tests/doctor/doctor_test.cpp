// The whole connection check against a machine set up healthy and then broken one way per row:
// each breakage is found and named by its own finding, and no other finding raises an alarm.
#include "doctor/doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "codex/config.h"
#include "codex/env.h"
#include "common/settings.h"
#include "doctor/squatter.h"
#include "platform/credentials.h"
#include "relay/server.h"
#include "support/temp_dir.h"
#include "support/tls_upstream.h"

namespace {

using support::Reply;
using support::UpstreamRequest;
using testing_doctor::Squatter;

const std::string token = "sk-orv-doctor-0123456789abcdef";
const std::string localKey = "LocalKey0123456789abcdefghijklmnopqrstuvwxy";
const std::string model = "gpt-doctor";
const std::string deadProxy = "http://127.0.0.1:9";

std::string stream(bool completed) {
  std::string body = "event: response.created\ndata: {\"type\":\"response.created\"}\n\n";
  if (completed) body += "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{}}\n\n";
  return body;
}

Reply line(const UpstreamRequest& r, bool completed = true) {
  if (r.target == "/v1/models") return support::replyWith(200, R"({"data":[{"id":")" + model + R"("}]})");
  return support::replyWith(200, stream(completed), {{"Content-Type", "text/event-stream"}});
}

// The variables a test sets for the process, put back afterwards.
class Environment {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// How the machine is set up; the defaults are a healthy, connected one.
struct Machine {
  std::function<Reply(const UpstreamRequest&)> mainland = [](const UpstreamRequest& r) { return line(r); };
  bool silentMainland = false;  // the mainland line accepts and never answers
  bool internationalDown = false;  // nothing listens for the international line
  bool relayOnPort = true;      // else another program holds the port
  bool codexOnPath = true;
  bool tokenSaved = true;
  bool dotenvPatched = true;                        // the assistant's lines in Codex's .env
  std::string dotenv;                               // Codex's .env otherwise; none when empty
  std::function<void(const std::string&)> dotenvMade;  // makes something else at .env's path
  std::map<std::string, std::string> layers;  // further files under the home: profile files, project configs
  std::string profile;                              // the login shell's ~/.profile
  std::map<std::string, std::string> environment;  // the assistant's own
  std::function<std::string(std::string)> configEdit;  // a hand edit of config.toml after the patch
  relay::Failures failures;
};

struct Row {
  const char* name;
  std::function<void(Machine&)> breakIt;
  std::set<std::string> failing;  // the findings marked ✗, by what they check
  std::string named;              // what one of them says
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

struct Report {
  bool passed = false;
  std::vector<doctor::Finding> findings;
  std::string text;
};

Report check(const Machine& m) {
  support::TempDir home;
  const std::string assistantDir = home / "assistant", codexHome = home / "codex";
  Environment env;
  env.set("HOME", home.path());
  env.set("PATH", home / "bin");
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                           "NO_PROXY", "no_proxy"}) {
    env.set(name, std::nullopt);
  }
  for (const auto& [name, value] : m.environment) env.set(name, value);

  std::filesystem::create_directories(home / "bin");
  if (m.codexOnPath) {
    support::writeFile(home / "bin/codex", "#!/bin/sh\necho codex-cli 0.177.3\n");
    ::chmod((home / "bin/codex").c_str(), 0755);
  }
  support::writeFile(home / ".profile", m.profile);
  if (m.tokenSaved) {
    EXPECT_TRUE(platform::SaveToken(token));
  }

  const std::string relayURL = "http://" + std::string(relay::ListenAddress) + "/v1";
  const codex::Config config{codexHome + "/config.toml", assistantDir + "/codex-backup.json"};
  EXPECT_TRUE(config.Apply(relayURL, localKey, model));
  if (m.configEdit) support::writeFile(config.Path, m.configEdit(support::readFile(config.Path)));
  const codex::Env dotenv{codexHome + "/.env", assistantDir + "/codex-env-backup.json"};
  if (!m.dotenv.empty()) support::writeFile(dotenv.Path, m.dotenv);
  if (m.dotenvPatched) {
    EXPECT_TRUE(dotenv.Apply());
  }
  if (m.dotenvMade) m.dotenvMade(dotenv.Path);
  for (const auto& [path, text] : m.layers) {
    std::filesystem::create_directories(std::filesystem::path(home / path).parent_path());
    support::writeFile(home / path, text);
  }
  std::filesystem::create_directories(home / "project/src");

  std::optional<support::TlsUpstream> mainlandLine;
  std::optional<Squatter> silent;
  if (m.silentMainland) {
    silent.emplace(support::linePort(common::settings::MainlandLine), "");
  } else {
    mainlandLine.emplace(m.mainland, support::linePort(common::settings::MainlandLine));
  }
  std::optional<support::TlsUpstream> internationalLine;
  if (!m.internationalDown) {
    internationalLine.emplace([](const UpstreamRequest& r) { return line(r); },
                              support::linePort(common::settings::InternationalLine));
  }
  std::unique_ptr<relay::Server> relayServer;
  std::optional<Squatter> squatter;
  if (m.relayOnPort) {
    auto started = relay::Start(common::settings::MainlandLine, token, localKey, nullptr);
    EXPECT_TRUE(started) << started.error().Message();
    if (started) relayServer = std::move(*started);
  } else {
    squatter.emplace(17861, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  }

  app::Settings settings;
  settings.Endpoint = common::settings::MainlandLine;
  settings.Model = model;
  settings.LocalKey = localKey;
  const doctor::Setup setup{app::Paths{assistantDir, codexHome}, settings, m.failures, "自启动以来", nullptr, "/bin/bash",
                            true, home / "project/src"};
  Report report;
  report.passed = doctor::Run(common::Context::Background(), setup, [&](const doctor::Finding& f) {
    report.findings.push_back(f);
    report.text += doctor::Format(f) + "\n";
  }) == 0;
  if (relayServer) relayServer->Stop();
  return report;
}

class BrokenSetups : public testing::TestWithParam<Row> {};

TEST_P(BrokenSetups, AreFoundAndNamed) {
  const Row& row = GetParam();
  Machine m;
  row.breakIt(m);
  const Report r = check(m);
  SCOPED_TRACE(r.text);

  std::set<std::string> failing;
  bool named = row.named.empty();
  for (const auto& f : r.findings) {
    if (f.ok) continue;
    failing.insert(f.what);
    named = named || f.why.find(row.named) != std::string::npos;
  }
  EXPECT_EQ(failing, row.failing);
  EXPECT_EQ(r.passed, row.failing.empty());
  EXPECT_TRUE(named) << row.named;
  // Every check has its finding, in order.
  ASSERT_GE(r.findings.size(), 11u);
  EXPECT_EQ(r.findings.front().what, "Codex CLI");
  EXPECT_EQ(r.findings.back().what, "真实请求");
  // The report never shows the token, the local key or a proxy's password.
  EXPECT_EQ(r.text.find(token), std::string::npos);
  EXPECT_EQ(r.text.find("secret"), std::string::npos);
  EXPECT_EQ(r.text.find(localKey), std::string::npos);
  EXPECT_NE(r.text.find("sk-orv-…cdef"), std::string::npos);
}

// A mainland user whose path abroad is blocked: the backup line's failure is a note, and the
// check passes when everything they use works.
TEST(DoctorLines, TheBackupLinesFailureIsANoteThatFailsNothing) {
  Machine m;
  m.internationalDown = true;
  const Report r = check(m);
  SCOPED_TRACE(r.text);
  EXPECT_TRUE(r.passed);
  const auto backup = std::ranges::find(r.findings, std::string("国际线路"), &doctor::Finding::what);
  ASSERT_NE(backup, r.findings.end());
  EXPECT_TRUE(backup->ok);
  EXPECT_TRUE(backup->note);
  EXPECT_NE(backup->why.find("备用线路不可达，自动切换不可用"), std::string::npos);
  EXPECT_NE(r.text.find("\n! 国际线路 — "), std::string::npos);
}

const std::string envFinding = "代理（助手环境）", dotenvFinding = "代理（Codex 的 .env）", shellFinding = "代理（登录 shell）";

// A login shell whose environment could not be read is marked as not checked, never as passed,
// and fails nothing.
TEST(DoctorProxy, ALoginShellThatGivesNoAnswerIsNotChecked) {
  Machine m;
  m.profile = "exit 3\n";
  const Report r = check(m);
  SCOPED_TRACE(r.text);
  EXPECT_TRUE(r.passed);
  const auto shell = std::ranges::find(r.findings, shellFinding, &doctor::Finding::what);
  ASSERT_NE(shell, r.findings.end());
  EXPECT_TRUE(shell->unchecked);
  EXPECT_NE(r.text.find("\n? 代理（登录 shell） — 未能读取（exit status 3），未检查 — "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Doctor, BrokenSetups,
    testing::Values(
        Row{"Healthy", [](Machine&) {}, {}, ""},
        // Without the assistant's lines in Codex's .env, a proxy anywhere catches Codex's calls.
        Row{"DeadProxyInTheEnvironment",
            [](Machine& m) {
              m.dotenvPatched = false;
              m.environment = {{"HTTP_PROXY", deadProxy}};
            },
            {"Codex .env", envFinding}, "HTTP_PROXY=" + deadProxy},
        Row{"DeadProxyInDotenv",
            [](Machine& m) {
              m.dotenvPatched = false;
              m.dotenv = "ALL_PROXY=" + deadProxy + "\n";
            },
            {"Codex .env", dotenvFinding}, "ALL_PROXY=" + deadProxy},
        Row{"DeadProxyInTheLoginShell",
            [](Machine& m) {
              m.dotenvPatched = false;
              m.profile = "export http_proxy=http://user:secret@127.0.0.1:9\n";
            },
            {"Codex .env", shellFinding}, "http_proxy=" + deadProxy},
        // With them, Codex is clear of every place's proxy.
        Row{"DotenvLinesCoverTheOtherPlaces",
            [](Machine& m) {
              m.environment = {{"HTTP_PROXY", deadProxy}};
              m.profile = "export all_proxy=" + deadProxy + "\n";
            },
            {}, ""},
        Row{"BaseURLChangedByHand",
            [](Machine& m) {
              m.configEdit = [](std::string text) {
                const std::string mine = "openai_base_url = 'http://127.0.0.1:17861/v1'";
                return text.replace(text.find(mine), mine.size(), "openai_base_url = 'https://elsewhere/v1'");
              };
            },
            {"config.toml"}, "与助手写入不同的设置：openai_base_url"},
        // A model picked in Codex (or by hand) is the user's choice: Codex still goes through the relay.
        Row{"ModelChangedInCodex",
            [](Machine& m) {
              m.configEdit = [](std::string text) {
                const std::string mine = "model = 'gpt-doctor'";
                return text.replace(text.find(mine), mine.size(), "model = 'gpt-mine'");
              };
            },
            {}, ""},
        // An edit that leaves the assistant's settings alone is folded in, not reported.
        Row{"UnrelatedEditByHand",
            [](Machine& m) { m.configEdit = [](std::string text) { return text + "\n[profiles.p]\nmodel = \"x\"\n"; }; },
            {}, ""},
        Row{"PortHeldByAnotherProgram", [](Machine& m) { m.relayOnPort = false; }, {"本机中转", "真实请求"},
            "被其他程序占用"},
        // The real turn goes over the international line, which the relay falls back to.
        Row{"LineTimesOutAtTls", [](Machine& m) { m.silentMainland = true; }, {"中国大陆线路"}, "TLS 握手失败或超时"},
        Row{"LineAnswers401",
            [](Machine& m) { m.mainland = [](const UpstreamRequest&) { return support::replyWith(401, "{}"); }; },
            {"中国大陆线路", "真实请求"}, "invalid_token"},
        Row{"ModelNotListed",
            [](Machine& m) {
              m.mainland = [](const UpstreamRequest& r) {
                return r.target == "/v1/models" ? support::replyWith(200, R"({"data":[{"id":"gpt-other"}]})") : line(r);
              };
            },
            {"中国大陆线路"}, "模型列表中没有 gpt-doctor"},
        Row{"StreamEndsWithoutCompleted",
            [](Machine& m) { m.mainland = [](const UpstreamRequest& r) { return line(r, false); }; }, {"真实请求"},
            "response.completed 之前结束"},
        Row{"EarlierRelayFailures",
            [](Machine& m) {
              m.failures = {31, {{std::chrono::system_clock::now(), "/v1/responses", 429,
                                  {"rate_limited", "请求频率或额度已达上限，请稍后重试并查看仪表盘。"}}}};
            },
            {"中转近期失败"}, "自启动以来共 31 次"},
        Row{"NoCodexCli", [](Machine& m) { m.codexOnPath = false; }, {"Codex CLI"}, "未找到 codex"},
        // Passwords as users write them, unencoded: only scheme and host are shown.
        Row{"UnencodedProxyPasswordInTheEnvironment",
            [](Machine& m) {
              m.dotenvPatched = false;
              m.environment = {{"HTTP_PROXY", "http://alice:secret/x@127.0.0.1:9"}};
            },
            {"Codex .env", envFinding}, "HTTP_PROXY=" + deadProxy + " 会拦截"},
        Row{"UnencodedProxyPasswordInDotenv",
            [](Machine& m) {
              m.dotenvPatched = false;
              m.dotenv = "ALL_PROXY=http://alice:secret?x#y@127.0.0.1:9\n";
            },
            {"Codex .env", dotenvFinding}, "ALL_PROXY=" + deadProxy + " 会拦截"},
        Row{"UnencodedProxyPasswordInTheLoginShell",
            [](Machine& m) {
              m.dotenvPatched = false;
              m.profile = "export http_proxy='http://alice:secret@x/y@[::1]:9'\n";
            },
            {"Codex .env", shellFinding}, "http_proxy=http://[::1]:9 会拦截"},
        // Layers Codex puts over config.toml: only one that says where the calls go is a fault.
        Row{"ProfileFileSwitchesTheProvider",
            [](Machine& m) { m.layers = {{"codex/work.config.toml", "model_provider = \"openai\"\n"}}; },
            {"Codex 配置层"}, "work.config.toml（model_provider）"},
        Row{"ProjectConfigPointsElsewhere",
            [](Machine& m) {
              m.layers = {{"project/.codex/config.toml",
                           "openai_base_url = \"https://x\"\n[model_providers.orvane_assistant]\nname = \"x\"\n"}};
            },
            {"Codex 配置层"}, "project/.codex/config.toml（openai_base_url、model_providers.orvane_assistant）"},
        Row{"ProfileAndProjectWithTheirOwnModels",
            [](Machine& m) {
              m.layers = {{"codex/fast.config.toml", "model = \"o3\"\n"},
                          {"project/.codex/config.toml", "model_reasoning_effort = \"low\"\n"}};
            },
            {}, ""},
        // Not a file: refused at once, as connect refuses it, never waited on or read without end.
        Row{"DotenvIsAPipe",
            [](Machine& m) {
              m.dotenvPatched = false;
              m.dotenvMade = [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
            },
            {"Codex .env"}, "读取 Codex 环境文件（.env）失败"},
        Row{"DotenvLinksToAnEndlessDevice",
            [](Machine& m) {
              m.dotenvPatched = false;
              m.dotenvMade = [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); };
            },
            {"Codex .env"}, "读取 Codex 环境文件（.env）失败"},
        Row{"DotenvOverTheSizeCap",
            [](Machine& m) {
              m.dotenvPatched = false;
              m.dotenv = "ALL_PROXY=" + deadProxy + "\n" + std::string(codex::Env::limit, '#');
            },
            {"Codex .env"}, "读取 Codex 环境文件（.env）失败"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
