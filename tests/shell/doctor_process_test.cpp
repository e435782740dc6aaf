// The connection check as the program runs it: from the window's button while connected, on the
// command line beside a running instance, without any desktop and at a user's terminal, and cut
// short by a quit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/settings.h"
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
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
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

}  // namespace
