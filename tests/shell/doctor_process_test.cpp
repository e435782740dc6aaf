// The connection check as the program runs it: from the window's button while connected, on the
// command line beside a running instance, without any desktop and at a user's terminal, and cut
// short by a quit; and the balance that `usage`, `status` and the check show of what the line
// answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/settings.h"
#include "platform/credentials.h"
#include "relay/relay_client.h"
#include "shell/home.h"
#include "support/tls_upstream.h"

namespace {

using namespace std::chrono_literals;
using testing_shell::Home;

const std::string model = "gpt-x";

support::Reply modelList(const support::UpstreamRequest&) {
  return support::replyWith(200, R"({"data":[{"id":"gpt-x"}]})");
}

// The model list, and every turn refused for its rate.
support::Reply refusingTurns(const support::UpstreamRequest& r) {
  return r.target == "/v1/models" ? modelList(r) : support::replyWith(429, "{}");
}

// The report lines a run sent to the window, up to the one marked last.
std::vector<std::string> reportLines(support::Child& c) {
  std::vector<std::string> lines;
  while (auto line = c.readUntil("report ", 30s)) {
    lines.push_back(line->substr(9));
    if (line->starts_with("report 1 ")) break;
  }
  return lines;
}

struct Ran {
  std::optional<int> status;
  std::string output;  // standard output
};

Ran run(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
        const std::string& program = ORVANE_SCRIPTED_ASSISTANT) {
  support::Child c(program, args, env);
  Ran r;
  while (auto line = c.readLine(30s)) r.output += *line + "\n";
  r.status = c.wait();
  return r;
}

bool holds(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(Home, TheWindowsCheckSeesItsOwnRelayAndTheCommandRunsBesideIt) {
  support::TlsUpstream mainland(refusingTurns, support::linePort(common::settings::MainlandLine));
  auto c = start();
  ASSERT_TRUE(c->readUntil("run "));
  c->write("action 1 0\tsk-orv-0123456789abcd\t" + model + "\t");
  ASSERT_TRUE(c->readUntil("update 10"));

  c->write("doctor 0");
  const auto lines = reportLines(*c);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines.front().starts_with("Orvane 连接助手 · 连接体检 · "));
  EXPECT_TRUE(holds(lines, "✓ 本机中转 — 127.0.0.1:17861 由连接助手监听，并接受本机密钥"));
  EXPECT_TRUE(holds(lines, "✓ config.toml — 已指向本机中转并通过校验"));
  EXPECT_TRUE(holds(lines, "✓ 中国大陆线路 — "));
  EXPECT_TRUE(holds(lines, "✓ 中转近期失败 — 自启动以来没有失败"));
  EXPECT_FALSE(holds(lines, "sk-orv-0123456789abcd"));
  EXPECT_FALSE(holds(lines, "真实请求"));  // only on request

  // A turn the line refuses: the window's relay records it.
  testing_relay::Client cli(17861);
  cli.send(testing_relay::request("POST", "/v1/responses", "127.0.0.1:17861", bearer(), "", R"({"model":"gpt-x"})"));
  EXPECT_EQ(cli.read().status, 429);
  for (int i = 0; i < 50 && run({"usage", "--json"}, env()).output.find("\"failures\":1") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }

  // The command needs no lock: it runs beside the window, finds the same relay, and reads the
  // relay's failures from the usage records.
  const auto out = run({"--doctor"}, env());
  EXPECT_NE(out.output.find("✓ 本机中转 — 127.0.0.1:17861 由连接助手监听"), std::string::npos) << out.output;
  const auto failures = out.output.find("✗ 中转近期失败 — 近 24 小时共 1 次，最近：");
  ASSERT_NE(failures, std::string::npos) << out.output;
  const std::string line = out.output.substr(failures, out.output.find('\n', failures) - failures);
  EXPECT_TRUE(line.ends_with(" /v1/responses 429 rate_limited — 请求频率或额度已达上限，请稍后重试并查看仪表盘。")) << line;
  // Both read the line that request went over from the usage records.
  const std::string inUse = "✓ 线路使用 — 最近的请求经所选的中国大陆线路完成";
  EXPECT_NE(out.output.find(inUse), std::string::npos) << out.output;
  c->write("doctor 0");
  EXPECT_TRUE(holds(reportLines(*c), inUse));
  quit(*c);
}

// No display, no D-Bus session: the report still comes, names the kernel keyring that stands in
// for the desktop's, and the exit status says something needs doing.
TEST_F(Home, TheCommandWorksWithoutAnyDesktop) {
  const auto out = run({"--doctor"},
                                {{"HOME", home.path()},
                                 {"DISPLAY", std::nullopt},
                                 {"WAYLAND_DISPLAY", std::nullopt},
                                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home / "no-bus"}});
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.output.find("✗ 系统钥匙串 — 没有桌面钥匙串，使用内核密钥环"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("✗ Codex CLI — "), std::string::npos);
  EXPECT_NE(out.output.find("结果："), std::string::npos);
}

// Typed at a terminal, as a user does, with a proxy set in the login shell's start-up files: the
// login shell's probe is not stopped by the terminal's job control, so its proxy is found; a
// login shell that cannot answer is marked as not checked.
TEST_F(Home, AtATerminalTheLoginShellIsReadOrMarkedNotChecked) {
  const auto [master, terminal] = support::openPseudoTerminal();
  ASSERT_GE(master, 0);
  // The command in a session of its own whose controlling terminal is the pseudo-terminal (its
  // standard input and error), its output read here.
  const auto atTheTerminal = [&] {
    auto vars = env();
    vars["SHELL"] = "/bin/bash";
    return run({"/bin/sh", "-c", "exec \"$0\" --doctor <>\"$1\" 2>&0", ORVANE_SCRIPTED_ASSISTANT, terminal}, vars,
               "/usr/bin/setsid");
  };
  // As Debian's start-up files have it: .profile reads .bashrc.
  support::writeFile(home / ".profile", ". \"$HOME/.bashrc\"\n");
  support::writeFile(home / ".bashrc", "export HTTP_PROXY=http://127.0.0.1:9\n");
  const auto found = atTheTerminal();
  EXPECT_NE(found.output.find("\n✗ 代理（登录 shell） — HTTP_PROXY=http://127.0.0.1:9 会拦截"), std::string::npos)
      << found.output;

  support::writeFile(home / ".bashrc", "exit 3\n");
  const auto unread = atTheTerminal();
  EXPECT_NE(unread.output.find("\n? 代理（登录 shell） — 未能读取（exit status 3），未检查"), std::string::npos)
      << unread.output;
  ::close(master);
}

// A quit while a check waits on a line that never answers ends the process at once, without
// waiting out the check's own limits.
TEST_F(Home, AQuitCutsARunningCheckShort) {
  std::atomic<bool> over{false};
  support::TlsUpstream mainland(
      [&over](const support::UpstreamRequest&) {
        for (int i = 0; i < 400 && !over; ++i) std::this_thread::sleep_for(50ms);
        return support::replyWith(500);
      },
      support::linePort(common::settings::MainlandLine));
  auto c = start();
  ASSERT_TRUE(c->readUntil("run "));
  c->write("doctor 0");
  ASSERT_TRUE(c->readUntil("report 0 ✓ 代理（登录 shell）"));
  const auto before = std::chrono::steady_clock::now();
  c->signal(SIGTERM);
  EXPECT_TRUE(c->readUntil("stopped"));
  EXPECT_EQ(c->wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  over = true;
}

// What a line answers on the two billing routes, and what each command then shows of it.
struct BalanceRow {
  std::string name;
  std::function<support::Reply(const support::UpstreamRequest&)> billing;
  std::string shown;   // the line `usage` and `status` show; empty: none
  std::string check;   // the connection check's finding; empty: none
  bool json = false;   // `usage --json` carries a balance
};

std::atomic<bool> lineReleased{false};

std::vector<BalanceRow> balanceRows() {
  const std::string refused = "Token 已失效，请在仪表盘创建 Token 后重新连接。";
  return {
      {"Offered",
       [](const support::UpstreamRequest& r) {
         return support::replyWith(200, r.target.ends_with("/subscription") ? R"({"hard_limit_usd":50,"access_until":0})"
                                                                           : R"({"total_usage":3766})");
       },
       "余额：$12.34（额度 $50.00，已用 $37.66）", "✓ 余额 — 余额：$12.34（额度 $50.00，已用 $37.66） — 无需处理", true},
      {"NotOffered", [](const support::UpstreamRequest&) { return support::replyWith(404, "{}"); }, "", "", false},
      {"TokenRefused", [](const support::UpstreamRequest&) { return support::replyWith(401, "{}"); }, "余额：" + refused,
       "! 余额 — 线路拒绝了 Token（invalid_token） — " + refused, false},
      // Past the 3 s limit: every command ends without it.
      {"Stalls",
       [](const support::UpstreamRequest&) {
         for (int i = 0; i < 400 && !lineReleased; ++i) std::this_thread::sleep_for(50ms);
         return support::replyWith(200, "{}");
       },
       "", "", false},
  };
}

class BalanceCommands : public Home, public testing::WithParamInterface<BalanceRow> {};

TEST_P(BalanceCommands, ShowWhatTheLineOffersAndNothingElse) {
  const auto& row = GetParam();
  lineReleased = false;
  support::TlsUpstream mainland(
      [&row](const support::UpstreamRequest& r) {
        return r.target.starts_with("/v1/dashboard/billing/") ? row.billing(r) : modelList(r);
      },
      support::linePort(common::settings::MainlandLine));
  ASSERT_TRUE(platform::SaveToken("sk-orv-0123456789abcd"));

  const auto text = run({"usage"}, env());
  EXPECT_EQ(text.status, 0);
  const auto json = run({"usage", "--json"}, env());
  EXPECT_EQ(json.status, 0);
  const auto status = run({"status"}, env());
  const auto check = run({"--doctor"}, env());
  lineReleased = true;

  const auto balance = nlohmann::json::parse(json.output);
  EXPECT_EQ(balance.contains("balance"), row.json) << json.output;
  if (row.json) {
    EXPECT_EQ(balance["balance"]["remaining_usd"], 12.34);
  }
  for (const auto* out : {&text, &status}) {
    if (row.shown.empty()) {
      EXPECT_EQ(out->output.find("余额"), std::string::npos) << out->output;
    } else {
      EXPECT_NE(out->output.find(row.shown + "\n"), std::string::npos) << out->output;
    }
  }
  if (row.check.empty()) {
    EXPECT_EQ(check.output.find("余额 — "), std::string::npos) << check.output;
  } else {
    EXPECT_NE(check.output.find(row.check + "\n"), std::string::npos) << check.output;
  }
  for (const auto* out : {&text, &json, &status, &check}) {
    EXPECT_EQ(out->output.find("sk-orv-0123456789abcd"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Shell, BalanceCommands, testing::ValuesIn(balanceRows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
