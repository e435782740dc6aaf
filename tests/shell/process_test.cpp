// The real entry point and start-up, with the scripted native side, as separate processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>

#include "codex/config.h"
#include "common/settings.h"
#include "relay/relay_client.h"
#include "shell/home.h"
#include "shell/retry.h"
#include "support/tls_upstream.h"

namespace {

using support::Child;
using testing_shell::Home;
using namespace std::chrono_literals;

TEST_F(Home, ASecondInstanceOnTheSameDirectoryIsRefused) {
  auto first = start();
  ASSERT_TRUE(first->readUntil("run "));
  auto second = start();
  EXPECT_EQ(second->readUntil("alert "), "alert 连接助手已经运行，请使用系统托盘图标。");
  EXPECT_EQ(second->wait(), 1);
  // The first one is untouched and still answers; a smoke run next to it has its own directory.
  auto smoke = start({}, {"--smoke-test"});
  EXPECT_EQ(smoke->readUntil("run "), "run 0 1 gpt-5.6-terra");
  quit(*smoke);
  quit(*first);
}

// The alert of a second start stays up until the user ends it; SIGTERM and SIGINT end it as
// they end any program.
TEST_F(Home, TheAlreadyRunningAlertEndsOnASignal) {
  auto first = start();
  ASSERT_TRUE(first->readUntil("run "));
  for (const int sig : {SIGTERM, SIGINT}) {
    auto second = start({{"ORVANE_SCRIPTED_MODAL_ALERT", "1"}});
    ASSERT_EQ(second->readUntil("alert "), "alert 连接助手已经运行，请使用系统托盘图标。");
    second->signal(sig);
    EXPECT_EQ(second->wait(10s), -sig) << sig;
  }
  quit(*first);
}

TEST_F(Home, AnEmptyHomeEndsTheStartEvenWithCodexHomeSet) {
  auto c = start({{"HOME", ""}, {"CODEX_HOME", home / "codex"}});
  EXPECT_EQ(c->readUntil("alert "), "alert 读取用户目录失败。");
  EXPECT_EQ(c->wait(), 1);
}

TEST_F(Home, StrayTemporariesOfKilledWritesAreRemovedAtTheStart) {
  const std::string codexHome = home / ".codex";
  std::filesystem::create_directories(assistantDir());
  std::filesystem::create_directories(codexHome);
  for (const auto& dir : {assistantDir(), codexHome}) {
    support::writeFile(dir + "/.orvane-1234567", "local key");
    support::writeFile(dir + "/.orvane-12a", "someone else's");
  }
  auto c = start();
  ASSERT_TRUE(c->readUntil("run "));
  for (const auto& dir : {assistantDir(), codexHome}) {
    EXPECT_FALSE(support::exists(dir + "/.orvane-1234567")) << dir;
    EXPECT_TRUE(support::exists(dir + "/.orvane-12a")) << dir;
  }
  quit(*c);
}

TEST_F(Home, AnExistingLockFileIsNeitherWrittenNorRemoved) {
  std::filesystem::create_directories(assistantDir());
  support::writeFile(assistantDir() + "/instance.lock", "left by an older version");
  auto c = start();
  ASSERT_TRUE(c->readUntil("run "));
  quit(*c);
  EXPECT_EQ(support::readFile(assistantDir() + "/instance.lock"), "left by an older version");
}

TEST_F(Home, ARelativeCodexHomeIsResolvedAgainstTheWorkingDirectory) {
  // A patch made earlier for <cwd>/rel/codex; restoring it only works when the assistant
  // resolves CODEX_HOME=rel/./codex/ to that same file.
  const std::string config = home / "work/rel/codex/config.toml";
  std::filesystem::create_directories(home / "work/rel/codex");
  support::writeFile(config, "model = \"o3\"\n");
  const codex::Config patched{config, assistantDir() + "/codex-backup.json"};
  ASSERT_TRUE(patched.Apply("http://127.0.0.1:17861/v1", std::string(43, 'k'), "gpt-5.6-terra"));

  auto c = start({{"CODEX_HOME", "rel/./codex/"}}, {}, home / "work");
  ASSERT_TRUE(c->readUntil("run "));
  c->write("action 4 0\t\t\t");
  EXPECT_EQ(c->readUntil("update 00"), "update 00000 原配置已恢复，请重启 Codex。自动连接已关闭。");
  EXPECT_EQ(support::readFile(config), "model = \"o3\"\n");
  quit(*c);
}

// Quitting leaves the connection's traces for the next launch: the patch stays, the relay is
// gone, and the settings still ask for a connect at launch.
TEST_F(Home, ASignalWhileConnectedQuitsWithThePatchInPlace) {
  support::TlsUpstream upstream(
      [](const support::UpstreamRequest&) { return support::replyWith(200, R"({"data":[{"id":"gpt-x"}]})"); },
      support::linePort(common::settings::MainlandLine));
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto c = start();
    ASSERT_TRUE(c->readUntil("run "));
    // The first run connects by the button; the second by itself at launch (auto-connect).
    if (sig == SIGTERM) c->write("action 1 0\tsk-orv-0123456789\tgpt-x\t");
    const auto connected = c->readUntil("update 10");
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->substr(13), "已连接。选择项目并启动 Codex；已有会话请重启。");
    c->signal(sig);
    EXPECT_TRUE(c->readUntil("stopped"));
    EXPECT_EQ(c->wait(), 0);
    testing_relay::Client probe(17861);
    EXPECT_FALSE(probe.connected());
    EXPECT_NE(support::readFile(home / ".codex/config.toml").find("orvane_assistant"), std::string::npos);
    EXPECT_NE(support::readFile(assistantDir() + "/settings.json").find("\"auto_connect\":true"), std::string::npos);
  }
}

TEST_F(Home, SignalsQuitInOrder) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto c = start();
    ASSERT_TRUE(c->readUntil("run "));
    c->signal(sig);
    EXPECT_TRUE(c->readUntil("stopped"));
    EXPECT_EQ(c->wait(), 0);
  }
}

// Signals and quit clicks together run the quit sequence once: one stop, exit status 0.
TEST_F(Home, ABurstOfQuitRequestsQuitsOnce) {
  auto c = start();
  ASSERT_TRUE(c->readUntil("run "));
  for (int i = 0; i < 3; ++i) {
    c->signal(SIGTERM);
    c->write("action 9 0\t\t\t");
    c->signal(SIGINT);
  }
  EXPECT_TRUE(c->readUntil("stopped"));
  // Signals keep coming through the whole clean-up: the exit stays orderly.
  std::optional<int> status;
  for (int i = 0; i < 2000 && !status; ++i) {
    c->signal(i % 2 ? SIGINT : SIGTERM);
    status = c->wait(1ms);
  }
  EXPECT_EQ(status, 0);
  while (auto line = c->readLine(200ms)) EXPECT_NE(*line, "stopped");
}

// The window opens on the line the settings name: the bridge passes its place in the pop-up.
TEST_F(Home, TheWindowOpensOnTheSavedLine) {
  const std::string lines[] = {std::string(common::settings::MainlandLine),
                               std::string(common::settings::InternationalLine)};
  std::filesystem::create_directories(assistantDir());
  for (std::size_t place = 0; place < std::size(lines); ++place) {
    SCOPED_TRACE(lines[place]);
    support::writeFile(assistantDir() + "/settings.json", R"({"endpoint":")" + lines[place] +
                                                              R"(","model":"gpt-x","local_key":")" +
                                                              std::string(43, 'k') + R"("})");
    auto c = start();
    EXPECT_EQ(c->readUntil("run "), "run " + std::to_string(place) + " 0 gpt-x");
    quit(*c);
  }
}

TEST_F(Home, SmokeModeIgnoresEveryActionButQuit) {
  auto c = start({}, {"--smoke-test"});
  ASSERT_EQ(c->readUntil("run "), "run 0 1 gpt-5.6-terra");
  for (int code : {0, 1, 2, 3, 4, 5, 6, 8}) c->write("action " + std::to_string(code) + " 0\t\t\t");
  c->write("action 9 0\t\t\t");
  EXPECT_TRUE(c->readUntil("stopped"));
  EXPECT_EQ(c->wait(), 0);
  for (const auto& line : c->seen()) EXPECT_FALSE(line.starts_with("update")) << line;
  // Its temporary directory is gone and the user's directory was never made.
  EXPECT_FALSE(support::exists(assistantDir()));
}


support::TlsUpstream::Handler listing(int status) {
  return [status](const support::UpstreamRequest&) { return support::replyWith(status, R"({"data":[{"id":"gpt-x"}]})"); };
}

// The exit statuses after which the user unit does not start `serve` again.
std::vector<int> unitStopsOn() {
  std::vector<int> statuses;
  const std::string unit = support::readFile(ORVANE_USER_UNIT), key = "\nRestartPreventExitStatus=";
  for (auto at = unit.find(key); at != std::string::npos; at = unit.find(key, at + 1)) {
    std::istringstream values(unit.substr(at + key.size(), unit.find('\n', at + 1) - at - key.size()));
    for (int status = 0; values >> status;) statuses.push_back(status);
  }
  return statuses;
}

// A command's output and its errors, in order, under `env`.
std::unique_ptr<Child> outputOf(const std::string& name, const std::map<std::string, std::optional<std::string>>& env) {
  return std::make_unique<Child>("/bin/sh", std::vector<std::string>{"-c", "exec \"$0\" \"$@\" 2>&1",
                                                                     ORVANE_SCRIPTED_ASSISTANT, name},
                                 env);
}

// `serve`, as the user service starts it after a connect: before the network is up it waits
// inside the process and connects once the line is back; a model Codex picked that the line
// lacks never stops it (the notice goes out, and `status` says it); a refused token ends it
// without a second try, with a status after which the user unit does not start it again.
TEST_F(Home, ServeWaitsForTheNetworkAndStartsWithCodexsModel) {
  const auto command = [this](const std::string& name) { return outputOf(name, env()); };
  {
    support::TlsUpstream line(listing(200), support::linePort(common::settings::MainlandLine));
    auto window = start();
    ASSERT_TRUE(window->readUntil("run "));
    window->write("action 1 0\tsk-orv-0123456789\tgpt-x\t");
    ASSERT_TRUE(window->readUntil("update 10"));
    quit(*window);
    // Codex's /model picks a model the line does not list; the serving assistant adopts it.
    auto serve = command("serve");
    ASSERT_TRUE(serve->readUntil("已连接："));
    std::string config = support::readFile(home / ".codex/config.toml");
    config.replace(config.find("'gpt-x'"), 7, "'gpt-picked'");
    support::writeFile(home / ".codex/config.toml", config);
    ASSERT_TRUE(serve->readUntil("Codex 已改用模型 gpt-picked"));
    serve->signal(SIGTERM);
    EXPECT_EQ(serve->wait(), 0);
  }

  {
    // Neither line can be reached at the start.
    auto serve = command("serve");
    ASSERT_TRUE(serve->readUntil(std::string(shell::waitingText)));
    support::TlsUpstream line(listing(200), support::linePort(common::settings::MainlandLine));
    const auto connected = serve->readUntil("已连接：");
    ASSERT_TRUE(connected);
    EXPECT_NE(connected->find("gpt-picked"), std::string::npos);
    EXPECT_EQ(serve->readLine(), "Codex 已改用模型 gpt-picked，但当前线路未提供该模型。线路提供的模型：gpt-x。请在终端的 Codex 中用 /model，或在 IDE 扩展的模型选择器中改选其中之一。");
    auto status = command("status");
    EXPECT_EQ(status->readUntil("模型："), "模型：gpt-picked（当前线路未提供该模型）");
    EXPECT_EQ(status->readLine(), "  线路提供的模型：gpt-x。请在终端的 Codex 中用 /model，或在 IDE 扩展的模型选择器中改选其中之一。");
    EXPECT_EQ(status->wait(), 0);
    serve->signal(SIGTERM);
    EXPECT_EQ(serve->wait(), 0);
  }

  support::TlsUpstream refusing(listing(401), support::linePort(common::settings::MainlandLine));
  auto serve = command("serve");
  EXPECT_EQ(serve->readUntil("Token"), "Token 已失效，请在仪表盘创建 Token 后重新连接。");
  EXPECT_TRUE(serve->readUntil("这需要您处理，serve 不会自动重试"));
  const auto status = serve->wait();
  ASSERT_TRUE(status);
  EXPECT_THAT(unitStopsOn(), testing::Contains(*status));
  EXPECT_EQ(refusing.requests().size(), 1u);
}

// The other refusals only the user can mend end `serve` the same way, and say what to do: never
// connected (automatic connecting is off), and connected but with no token saved where this
// start looks (no desktop keyring; the kernel's holds none for this home). A start that another
// instance refuses may succeed later: the unit starts it again.
TEST_F(Home, ServeRefusalsThatNeedTheUserAreNotRestarted) {
  const auto stops = unitStopsOn();
  ASSERT_FALSE(stops.empty());
  auto off = outputOf("serve", env());
  EXPECT_TRUE(off->readUntil("自动连接未开启"));
  EXPECT_TRUE(off->readUntil("这需要您处理"));
  const auto offStatus = off->wait();
  ASSERT_TRUE(offStatus);
  EXPECT_THAT(stops, testing::Contains(*offStatus));

  support::TlsUpstream line(listing(200), support::linePort(common::settings::MainlandLine));
  auto window = start();
  ASSERT_TRUE(window->readUntil("run "));
  window->write("action 1 0\tsk-orv-0123456789\tgpt-x\t");
  ASSERT_TRUE(window->readUntil("update 10"));
  auto beside = outputOf("serve", env());
  EXPECT_TRUE(beside->readUntil("连接助手已经在运行（窗口或 serve）"));
  const auto besideStatus = beside->wait();
  ASSERT_TRUE(besideStatus);
  EXPECT_THAT(stops, testing::Not(testing::Contains(*besideStatus)));
  quit(*window);

  auto noBus = env();
  noBus["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home / "no-bus";
  auto tokenless = outputOf("serve", noBus);
  EXPECT_TRUE(tokenless->readUntil("这需要您处理"));
  const auto tokenlessStatus = tokenless->wait();
  ASSERT_TRUE(tokenlessStatus);
  EXPECT_THAT(stops, testing::Contains(*tokenlessStatus));
  EXPECT_EQ(line.requests().size(), 1u) << "only the window's connect asked the line";
}

}  // namespace
