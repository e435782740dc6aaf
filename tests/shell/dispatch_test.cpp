// Action dispatch, the problem hook and the verification tick, in process, with a recording
// native side, the real controller and relay, a TLS upstream for the mainland line and a
// Secret Service of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "codex/config.h"
#include "common/changes.h"
#include "common/settings.h"
#include "common/wording.h"
#include "platform/autostart.h"
#include "platform/credentials.h"
#include "relay/relay_client.h"
#include "shell/recording_native.h"
#include "shell/shell.h"
#include "usage/balance.h"
#include "window/bridge.h"
#include "support/fault.h"
#include "support/temp_dir.h"
#include "support/tls_upstream.h"

namespace {

using namespace std::chrono_literals;
using recording::recorded;
using recording::update;

const std::string token = "sk-orv-0123456789";
const std::string connectedText = "已连接。选择项目并启动 Codex；已有会话请重启。";
const std::string busyText(common::wording::working);

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "bin");
    // A stand-in for the desktop's opener: it notes the page it was asked to open.
    support::writeFile(dir / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + dir / "opened" + "\"\n");
    ::chmod((dir / "bin/xdg-open").c_str(), 0755);
    ::setenv("PATH", (dir / "bin").c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    recorded().clear();
  }

  // Start-up's part: an assistant with a fresh controller, reached by the native side's calls.
  // `autoConnect` writes a settings file that asks for a connect at launch.
  // `pauses` space the tries of an automatic connect that waits for the network.
  void start(bool autoConnect = false, bool smoke = false, shell::backoff pauses = {}) {
    if (autoConnect) {
      std::filesystem::create_directories(dir / "assistant");
      support::writeFile(dir / "assistant/settings.json",
                         R"({"endpoint":")" + std::string(common::settings::MainlandLine) +
                             R"(","model":"gpt-x","local_key":")" + std::string(43, 'k') + R"(","auto_connect":true})");
    }
    assistant = std::make_unique<shell::Assistant>(face, smoke, pauses);
    ASSERT_TRUE(assistant->Open({dir / "assistant", dir / "codex"}));
    reachable.emplace(*assistant);
  }

  void TearDown() override {
    if (!assistant) return;
    idle();
    reachable.reset();
    assistant.reset();
  }

  static void act(std::int32_t code, const std::string& tokenText = "", const std::string& model = "gpt-x",
                  std::int32_t line = 0, const std::string& folder = "") {
    assistantAction(code, tokenText.c_str(), model.c_str(), folder.c_str(), line);
  }
  // Takes the busy lock as an action would, once the worker has run every action and report
  // posted so far.
  shell::busyGuard holdBusy() {
    idle();
    return assistant->holdBusy();
  }
  // Waits until the worker has run every action task and problem report posted so far.
  void idle() { assistant->idle(); }
  // One verification tick, run to its end.
  void tick() {
    assistant->verifyTick();
    idle();
  }
  app::Controller& controller() { return assistant->controller(); }
  // The two updates of one action, its start and its end, once its task has let go of the lock.
  std::pair<update, update> finished(size_t before = 0) {
    EXPECT_TRUE(recorded().waitFor(before + 2));
    idle();
    const auto all = recorded().updates();
    if (all.size() < before + 2) return {};
    return {all[before], all[before + 1]};
  }
  void connectNow() {
    act(shell::actionConnect, token);
    const auto [first, last] = finished();
    ASSERT_EQ(last.text, connectedText);
    recorded().clear();
  }
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::istringstream in(support::readFile(dir / "opened"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  support::TempDir dir;
  shell::windowFace face;
  std::unique_ptr<shell::Assistant> assistant;
  std::optional<shell::registration> reachable;
  std::function<support::Reply(const support::UpstreamRequest&)> answer = [](const support::UpstreamRequest& r) {
    if (r.target == "/v1/models") return support::replyWith(200, R"({"data":[{"id":"gpt-x"}]})");
    return support::replyWith(429, "{}");
  };
  // The mainland line; a test takes it away and brings it back on its port.
  void lineUp() {
    line.emplace([this](const support::UpstreamRequest& r) { return answer(r); },
                 support::linePort(common::settings::MainlandLine));
  }
  std::optional<support::TlsUpstream> line{std::in_place, [this](const support::UpstreamRequest& r) { return answer(r); },
                                           support::linePort(common::settings::MainlandLine)};
};

TEST_F(Dispatch, AutoConnectAtLaunchConnectsWithTheSavedTokenAndHides) {
  ASSERT_TRUE(platform::SaveToken(token));
  start(true);
  act(shell::actionAutoConnect, "", "");
  const auto [first, last] = finished();
  EXPECT_EQ(first, (update{busyText, false, false, false, false, false}));
  EXPECT_EQ(last, (update{connectedText, true, false, false, true, true}));
  EXPECT_EQ(line->requests().at(0).values("Authorization"), std::vector<std::string>{"Bearer " + token});
}

// The start with the session before the network is up: the connect at launch waits quietly (no
// window; the status line and the tray say so) and tries again until the line is back. What the
// line then answers decides as at launch: connected and hidden, or a refusal shown and not tried
// again.
TEST_F(Dispatch, AnAutomaticConnectWaitsForTheNetworkThenConnectsOrShowsARefusal) {
  const struct {
    const char* name;
    int modelsStatus;
    update last;
  } cases[] = {
      {"line back", 200, {connectedText, true, false, false, true, true}},
      {"token refused", 401, {"Token 已失效，请在仪表盘创建 Token 后重新连接。", false, false, true, false, false}},
  };
  ASSERT_TRUE(platform::SaveToken(token));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorded().clear();
    line.reset();  // neither line can be reached
    start(true, false, {.first = 50ms});
    act(shell::actionAutoConnect, "", "");
    const auto [first, waiting] = finished();
    EXPECT_EQ(first, (update{busyText, false, false, false, false, false}));
    EXPECT_EQ(waiting, (update{std::string(shell::waitingText), false, false, false, false, false, true}));

    const int status = c.modelsStatus;
    answer = [status](const support::UpstreamRequest&) {
      return support::replyWith(status, R"({"data":[{"id":"gpt-x"}]})");
    };
    lineUp();
    ASSERT_TRUE(recorded().waitFor(3));
    EXPECT_EQ(recorded().updates()[2], c.last);
    EXPECT_EQ(controller().Connected(), status == 200);
    // Nothing more: connected, or the refusal needs the user.
    EXPECT_FALSE(recorded().waitFor(4, 500ms));
    EXPECT_EQ(line->requests().size(), 1u);
    TearDown();
  }
}

// A model Codex picked, adopted into the settings, that the line does not list: the start with the
// session connects all the same and shows the notice, so the user can pick another in Codex.
// The connect at launch and its tries while the network is down leave the controls to the user:
// a click meanwhile cuts the try short and runs at once, instead of being dropped while the try
// waits out a silent line.
TEST_F(Dispatch, AClickDuringAnAutomaticConnectCutsItShortAndRuns) {
  const struct {
    const char* name;
    bool retrying;  // the click comes during a try after the network came back
    std::int32_t code;
    std::int32_t line;
    std::string last;
  } cases[] = {
      {"at launch, connect on the other line", false, shell::actionConnect, 1, connectedText},
      {"a retry, connect on the other line", true, shell::actionConnect, 1, connectedText},
      {"a retry, restore", true, shell::actionRestore, 0, std::string(common::wording::restored)},
  };
  ASSERT_TRUE(platform::SaveToken(token));
  support::TlsUpstream international([](const support::UpstreamRequest&) {
    return support::replyWith(200, R"({"data":[{"id":"gpt-x"}]})");
  }, support::linePort(common::settings::InternationalLine));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorded().clear();
    std::promise<void> release;
    auto released = release.get_future().share();
    auto arrived = std::make_shared<std::promise<void>>();
    auto reached = arrived->get_future();
    auto first = std::make_shared<std::atomic<bool>>(true);
    // The mainland line takes the request and says nothing.
    const auto silent = [released, arrived, first](const support::UpstreamRequest&) {
      if (first->exchange(false)) arrived->set_value();
      released.wait_for(20s);
      return support::replyWith(200, R"({"data":[{"id":"gpt-x"}]})");
    };
    if (c.retrying) line.reset();
    answer = silent;
    start(true, false, {.first = 50ms});
    act(shell::actionAutoConnect, "", "");
    if (c.retrying) {
      ASSERT_TRUE(recorded().waitFor(2));
      EXPECT_TRUE(recorded().updates()[1].waiting);
      lineUp();
    }
    ASSERT_EQ(reached.wait_for(20s), std::future_status::ready);
    const size_t before = recorded().updates().size();
    EXPECT_FALSE(recorded().updates()[0].busy) << "the controls stay the user's";

    act(c.code, token, "gpt-x", c.line);
    ASSERT_TRUE(recorded().waitFor(before + 2, 3s)) << "the click waited for the silent line";
    idle();
    const auto all = recorded().updates();
    EXPECT_EQ(all[before], (update{busyText, false, true, false, false, false}));
    EXPECT_EQ(all[before + 1].text, c.last);
    // Nothing of the try that gave way, and no try after the click settled the connection.
    EXPECT_FALSE(recorded().waitFor(before + 3, 300ms));
    EXPECT_EQ(controller().Connected(), c.code == shell::actionConnect);
    release.set_value();
    TearDown();
  }
}

// An automatic connect that meets another program's change, or a damaged backup, offers the same
// way out as a click does: the conflict dialog, or the alert that sets the backup aside.
TEST_F(Dispatch, AnAutomaticConnectOffersTheSameWayOutAsAClick) {
  ASSERT_TRUE(platform::SaveToken(token));
  const struct {
    const char* name;
    std::function<void(const support::TempDir&)> spoil;
    std::string_view error;
    std::string mark;  // how the recording native marks the way out
  } cases[] = {
      {"another program's change",
       [](const support::TempDir& d) {
         auto config = support::readFile(d / "codex/config.toml");
         config.replace(config.find("model_provider = 'orvane_assistant'"), 35, "model_provider = 'openai'");
         support::writeFile(d / "codex/config.toml", config);
       },
       codex::errConfigChanged, "model_provider"},
      {"a damaged backup", [](const support::TempDir& d) { support::writeFile(d / "assistant/codex-backup.json", "{"); },
       codex::errBackupDamaged, "backup: " + std::string(common::wording::repairBackup)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "codex");
    std::filesystem::remove_all(dir / "assistant");
    recorded().clear();
    start();
    connectNow();
    controller().Disconnect();
    c.spoil(dir);
    assistant.reset();
    reachable.reset();
    recorded().clear();
    start();  // the next launch, auto-connect on
    for (const auto code : {shell::actionAutoConnect, shell::actionConnect}) {
      SCOPED_TRACE(code);
      recorded().clear();
      act(code, token);
      const auto last = finished().second;
      EXPECT_EQ(last.text, c.error);
      EXPECT_TRUE(last.show);
      ASSERT_EQ(recorded().conflicts().size(), 1u);
      EXPECT_NE(recorded().conflicts()[0].find(c.mark), std::string::npos) << recorded().conflicts()[0];
    }
    TearDown();
  }
  // The alert's way out: the backup set aside, config.toml as it was.
  start();
  const auto config = support::readFile(dir / "codex/config.toml");
  recorded().clear();
  act(shell::actionSetAsideBackup);
  EXPECT_NE(finished().second.text.find("已将配置备份另存为"), std::string::npos);
  EXPECT_FALSE(support::exists(dir / "assistant/codex-backup.json"));
  EXPECT_EQ(support::readFile(dir / "codex/config.toml"), config);
}

TEST_F(Dispatch, AutoConnectStartsWithAnAdoptedModelTheLineLacks) {
  ASSERT_TRUE(platform::SaveToken(token));
  answer = [](const support::UpstreamRequest&) { return support::replyWith(200, R"({"data":[{"id":"gpt-other"}]})"); };
  start(true);
  act(shell::actionAutoConnect, "", "");
  EXPECT_EQ(finished().second,
            (update{"Codex 已改用模型 gpt-x，但当前线路未提供该模型。线路提供的模型：gpt-other。请在终端的 Codex 中用 /model，或在 IDE 扩展的模型选择器中改选其中之一。", true, false, true,
                    false, true}));
  EXPECT_TRUE(controller().Connected());
}

// The shell starts the connect at launch beside the window's construction; the window's own ask,
// once it is built, finds it under way or done and starts no second one.
TEST_F(Dispatch, TheConnectAtLaunchRunsOnceThoughTheWindowAsksAgain) {
  ASSERT_TRUE(platform::SaveToken(token));
  start(true);
  act(shell::actionAutoConnect, "", "");
  EXPECT_EQ(finished().second.text, connectedText);
  act(shell::actionAutoConnect, "", "");
  EXPECT_FALSE(recorded().waitFor(3, 300ms));
  EXPECT_EQ(line->requests().size(), 1u);
}

TEST_F(Dispatch, AutoConnectOffSendsNothing) {
  start(false);
  act(shell::actionAutoConnect, "", "");
  EXPECT_FALSE(recorded().waitFor(1, 300ms));
  EXPECT_TRUE(line->requests().empty());
}

TEST_F(Dispatch, ConnectHandlerChoices) {
  start();
  // A blank field with no saved token: the token store's own message, shown.
  act(shell::actionConnect, "  ");
  EXPECT_EQ(finished().second, (update{"请先保存 Token。", false, false, true, false, false}));
  recorded().clear();

  // A typed token connects, clears the field and is saved.
  act(shell::actionConnect, " " + token + "\n");
  EXPECT_EQ(finished().second, (update{connectedText, true, false, false, false, true}));
  EXPECT_EQ(platform::GetToken().value_or(""), token);
  recorded().clear();

  // Connected: the same button disconnects and reads neither token nor line.
  act(shell::actionConnect, "garbage", "", 1);
  EXPECT_EQ(finished().second, (update{"已断开，点击连接可继续使用。", false, false, false, false, false}));
  recorded().clear();

  // A blank field now uses the saved token.
  act(shell::actionConnect, "");
  EXPECT_EQ(finished().second.text, connectedText);
}

TEST_F(Dispatch, ASecondActionWhileOneRunsIsDropped) {
  start();
  std::promise<void> release;
  auto released = release.get_future().share();
  answer = [released](const support::UpstreamRequest&) {
    released.wait_for(10s);
    return support::replyWith(200, R"({"data":[{"id":"gpt-x"}]})");
  };
  act(shell::actionConnect, token);
  ASSERT_TRUE(recorded().waitFor(1));
  act(shell::actionConnect, token);
  act(shell::actionTokenPage);
  release.set_value();
  ASSERT_TRUE(recorded().waitFor(2));
  EXPECT_FALSE(recorded().waitFor(3, 300ms));
  EXPECT_EQ(recorded().updates()[1].text, connectedText);
  EXPECT_FALSE(support::exists(dir / "opened"));
}

// The window enables its controls with the update that ends an action; a click at that very
// moment is the next action, not one dropped as if the first still ran.
TEST_F(Dispatch, AClickTheMomentTheControlsComeBackIsTaken) {
  start();
  bool clicked = false;
  recorded().onUpdate([&clicked](const update& u) {
    if (u.busy || std::exchange(clicked, true)) return;
    act(shell::actionTokenPage);
  });
  act(8);
  ASSERT_TRUE(recorded().waitFor(4));
  idle();
  EXPECT_EQ(recorded().updates()[3], (update{"已打开浏览器。", false, false, false, false, false}));
  EXPECT_EQ(opened().size(), 1u);
}

TEST_F(Dispatch, LaunchNeedsAConnectionAnInstalledCLIAndAnIntactConfig) {
  start();
  act(shell::actionLaunch, "", "", 0, dir.path());
  EXPECT_EQ(finished().second, (update{"请先连接，再启动 Codex。", false, false, true, false, false}));
  recorded().clear();

  connectNow();
  act(shell::actionLaunch, "", "", 0, dir.path());
  EXPECT_EQ(finished().second, (update{"请先点击「安装 Codex CLI」。", true, false, true, false, false}));
  recorded().clear();

  // Someone else points Codex elsewhere: the launch disconnects and says why. (A model changed
  // in Codex is the user's choice and keeps the connection.)
  auto config = support::readFile(dir / "codex/config.toml");
  config.replace(config.find("model_provider = 'orvane_assistant'"), 35, "model_provider = 'openai'");
  support::writeFile(dir / "codex/config.toml", config);
  act(shell::actionLaunch, "", "", 0, dir.path());
  EXPECT_EQ(finished().second, (update{std::string(codex::errConfigChanged), false, false, true, false, false}));
  EXPECT_FALSE(controller().Connected());
}

// Another program selects its own provider: the tick opens the dialog with what changed; each
// way out the dialog sends resolves the file, and a connect afterwards works as a first one. A
// connect refused over the change opens the dialog too.
TEST_F(Dispatch, TheConflictDialogOpensAndEitherWayOutLeadsToAConnect) {
  start();
  for (const auto code : {shell::actionKeepChanges, shell::actionOriginal}) {
    SCOPED_TRACE(code);
    std::filesystem::remove(dir / "codex/config.toml");
    connectNow();
    auto config = support::readFile(dir / "codex/config.toml");
    config.replace(config.find("model_provider = 'orvane_assistant'"), 35, "model_provider = 'openai'");
    support::writeFile(dir / "codex/config.toml", config);
    tick();
    ASSERT_EQ(recorded().conflicts().size(), 1u);
    const std::string details = recorded().conflicts()[0];
    const auto conflict = common::DecodeConflict(details);
    ASSERT_TRUE(conflict) << details;
    using Kind = common::Shown::Kind;
    EXPECT_EQ(conflict->changes.settings.front(),
              (common::SettingChange{"model_provider", {}, {Kind::value, "'orvane_assistant'"}, {Kind::value, "'openai'"}, true}));
    EXPECT_EQ(conflict->kept, controller().Configuration().KeptPath());
    EXPECT_EQ(details.find(controller().Settings().LocalKey), std::string::npos);

    // The window's connect is refused with the same dialog.
    recorded().clear();
    act(shell::actionConnect, token);
    EXPECT_EQ(finished().second.text, std::string(codex::errConfigChanged));
    EXPECT_EQ(recorded().conflicts().size(), 1u);

    recorded().clear();
    act(code);
    const auto done = finished().second;
    EXPECT_EQ(done.text, shell::resolvedText(code == shell::actionKeepChanges ? codex::Resolution::keepChanges
                                                                               : codex::Resolution::original));
    EXPECT_FALSE(support::exists(dir / "assistant/codex-backup.json"));
    const auto resolved = support::readFile(dir / "codex/config.toml");
    EXPECT_EQ(resolved.find("model_provider = 'openai'") != std::string::npos, code == shell::actionKeepChanges)
        << resolved;
    EXPECT_EQ(resolved.find("orvane_assistant"), std::string::npos) << resolved;
    EXPECT_FALSE(controller().Settings().AutoConnect);
    recorded().clear();
  }
  connectNow();
}

// An entry of the assistant's name that another program edited, kept by a resolution: the
// window's connect opens the dialog with the one way past it, which keeps the file and takes the
// entry out, and the next connect works.
TEST_F(Dispatch, AKeptEditedEntryOpensTheDialogWithItsWayPast) {
  start();
  connectNow();
  auto config = support::readFile(dir / "codex/config.toml");
  config.replace(config.find("model_provider = 'orvane_assistant'"), 35, "model_provider = 'openai'");
  config.replace(config.find("wire_api = 'responses'"), 22, "wire_api = 'chat'");
  support::writeFile(dir / "codex/config.toml", config);
  tick();
  recorded().clear();
  act(shell::actionKeepChanges);
  ASSERT_EQ(finished().second.text, shell::resolvedText(codex::Resolution::keepChanges));
  const auto kept = support::readFile(dir / "codex/config.toml");
  recorded().clear();

  act(shell::actionConnect, token);
  EXPECT_EQ(finished().second.text, std::string(codex::errConfigChanged));
  EXPECT_EQ(recorded().conflicts(), std::vector<std::string>{"entry: " + std::string(shell::entryLeftText)});
  EXPECT_EQ(support::readFile(dir / "codex/config.toml"), kept);

  recorded().clear();
  act(shell::actionReplaceEntry);
  const auto done = finished().second;
  EXPECT_TRUE(done.text.starts_with("已移除 config.toml 中其他程序改过的")) << done.text;
  const auto at = done.text.find(controller().Configuration().KeptPath());
  ASSERT_NE(at, std::string::npos) << done.text;
  EXPECT_EQ(support::readFile(done.text.substr(at, done.text.find("。", at) - at) + "/config.toml"), kept);
  recorded().clear();
  connectNow();
}

TEST_F(Dispatch, PagesOpenForTheSelectedLine) {
  start();
  const std::string mainland(common::settings::MainlandSite), international(common::settings::InternationalSite);
  const struct {
    std::int32_t code, line;
    std::string page;
  } cases[] = {
      {shell::actionTokenPage, 0, mainland + "/tokens"},      {shell::actionTokenPage, 1, international + "/tokens"},
      {shell::actionTokenPage, -1, mainland + "/tokens"},     {shell::actionDashboard, 0, mainland},
      {shell::actionDashboard, 1, international},             {shell::actionDashboard, -1, mainland},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    recorded().clear();
    act(c.code, "", "", c.line);
    EXPECT_EQ(finished().second, (update{"已打开浏览器。", false, false, false, false, false}));
    expected.push_back(c.page);
  }
  EXPECT_EQ(opened(), expected);
}

TEST_F(Dispatch, UnknownCodesOnlyResetTheStatus) {
  start();
  act(8);
  EXPECT_EQ(finished().second, (update{"准备就绪。", false, false, false, false, false}));
}

// The window's usage read hands the window the summary as it shows it, over the days asked for
// (the default for a span the records cannot have), or why the records cannot be read.
TEST_F(Dispatch, TheUsageReadHandsTheWindowTheSummary) {
  start();
  const auto read = [](std::int32_t days) {
    const size_t before = recorded().usages().size();
    // A read that is still ending turns the next one away: asked again until one is taken.
    for (int i = 0; i < 100; ++i) {
      assistantUsage(days);
      if (recorded().waitForUsage(before + 1, 200ms)) break;
    }
    const auto all = recorded().usages();
    return all.size() > before ? all[before] : std::unexpected(std::string("no summary"));
  };
  for (const auto& [asked, spanned] : {std::pair{7, 7}, std::pair{0, 30}, std::pair{181, 30}}) {
    const auto view = read(asked);
    ASSERT_TRUE(view) << asked << ": " << view.error();
    EXPECT_EQ(view->daily.size(), static_cast<size_t>(spanned)) << asked;
  }
  std::filesystem::create_directories(dir / "assistant");
  support::writeFile(dir / "assistant/usage.db", "not a database");
  const auto unreadable = read(30);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "用量记录暂时无法读取，请稍后再试。");
}

// The window's balance: asked of the line with the saved token beside the usage read, it comes
// on its own, so a line slow to answer holds up nothing of the summary. Closing the dialog gives
// a waiting ask up at once rather than at its limit.
TEST_F(Dispatch, TheBalanceComesApartFromTheSummaryAndClosingGivesItUp) {
  ASSERT_TRUE(platform::SaveToken(token));
  std::atomic<bool> holdAll{false};
  answer = [&holdAll](const support::UpstreamRequest& r) {
    // The summary is on the window before the line answers at all.
    while (recorded().usages().empty() || holdAll) std::this_thread::sleep_for(10ms);
    if (r.target == "/v1/dashboard/billing/subscription") return support::replyWith(200, R"({"hard_limit_usd":50})");
    return support::replyWith(200, R"({"total_usage":3766})");
  };
  start();
  assistantUsage(30);
  ASSERT_TRUE(recorded().waitForBalance(1, 20s));
  ASSERT_EQ(recorded().usages().size(), 1u);
  EXPECT_EQ(recorded().balances()[0], usage::BalanceText(usage::Balance{false, 5000, 3766, {}}));
  const auto asked = line->requests();
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& r : asked) EXPECT_EQ(r.values("Authorization"), std::vector<std::string>{"Bearer " + token});

  // A line that holds its answer: the dialog closes, and the ask ends well within its 3 s limit.
  holdAll = true;
  for (int i = 0; i < 100 && line->requests().size() < 3; ++i) {
    assistantUsage(30);  // taken once the last read and ask have ended
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(line->requests().size(), 3u);
  const auto closed = std::chrono::steady_clock::now();
  assistantUsageClosed();
  ASSERT_TRUE(recorded().waitForBalance(2, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 2s);
  holdAll = false;
  const auto given = recorded().balances()[1];
  line.reset();  // its connection threads read `holdAll`
  EXPECT_FALSE(given) << *given;
}

TEST_F(Dispatch, SmokeModeIgnoresAllButQuit) {
  start(false, true);
  for (std::int32_t code : {0, 1, 2, 3, 4, 5, 6, 7, 8}) act(code, token);
  EXPECT_FALSE(recorded().waitFor(1, 300ms));
  act(shell::actionQuit);
  EXPECT_TRUE(recorded().waitForStop());
  EXPECT_TRUE(assistant->root()->Done());
}

TEST_F(Dispatch, NothingIsSentOnceTheQuitHasBegun) {
  start();
  connectNow();
  act(shell::actionQuit);
  act(shell::actionConnect, token);
  act(shell::actionTokenPage);
  EXPECT_TRUE(recorded().waitForStop());
  EXPECT_FALSE(recorded().waitFor(1, 300ms));
  EXPECT_FALSE(controller().Connected());
  EXPECT_EQ(recorded().stops(), 1);
}

TEST_F(Dispatch, ARelayProblemIsShownUnlessAnActionRuns) {
  start();
  connectNow();
  const auto key = controller().Settings().LocalKey;
  const auto call = [&] {
    testing_relay::Client cli(17861);
    cli.send(testing_relay::request("POST", "/v1/responses", "127.0.0.1:17861", "Bearer " + key, "", "{}"));
    return cli.read().status;
  };
  EXPECT_EQ(call(), 429);
  ASSERT_TRUE(recorded().waitFor(1));
  EXPECT_EQ(recorded().updates()[0],
            (update{"请求频率或额度已达上限，请稍后重试并查看仪表盘。", true, false, true, false, false}));

  recorded().clear();
  auto busy = holdBusy();  // as if an action were running
  ASSERT_TRUE(busy);
  EXPECT_EQ(call(), 429);
  EXPECT_FALSE(recorded().waitFor(1, 300ms));
  busy.release();
}

// The user takes Codex's new-model offer: the tick keeps the connection, follows the model, and
// says at once that the line did not list it.
TEST_F(Dispatch, TheVerificationTickFollowsAModelPickedInCodex) {
  start();
  connectNow();
  auto config = support::readFile(dir / "codex/config.toml");
  config.replace(config.find("'gpt-x'"), 7, "\"gpt-7-codex\"");
  support::writeFile(dir / "codex/config.toml", config + "\n[notice.model_migrations]\n\"gpt-x\" = \"gpt-7-codex\"\n");
  tick();
  ASSERT_TRUE(recorded().waitFor(1));
  EXPECT_EQ(recorded().updates()[0],
            (update{"Codex 已改用模型 gpt-7-codex，但当前线路未提供该模型。线路提供的模型：gpt-x。请在终端的 Codex 中用 /model，或在 IDE 扩展的模型选择器中改选其中之一。", true, false,
                    true, false, false}));
  EXPECT_TRUE(controller().Connected());
  EXPECT_EQ(controller().Settings().Model, "gpt-7-codex");
  tick();  // said once
  EXPECT_FALSE(recorded().waitFor(2, 300ms));
  EXPECT_TRUE(controller().Connected());
}

TEST_F(Dispatch, TheVerificationTickDisconnectsOnAChangedConfigAndNeverReconnects) {
  start();
  connectNow();
  const std::string patched = support::readFile(dir / "codex/config.toml");
  tick();  // intact: nothing to say
  EXPECT_FALSE(recorded().waitFor(1, 100ms));

  support::writeFile(dir / "codex/config.toml", "model = 'changed by hand'\n");
  auto busy = holdBusy();
  ASSERT_TRUE(busy);
  tick();  // an action holds the lock: the tick is skipped
  EXPECT_TRUE(controller().Connected());
  busy.release();

  tick();
  ASSERT_TRUE(recorded().waitFor(1));
  EXPECT_EQ(recorded().updates()[0], (update{std::string(codex::errConfigChanged), false, false, true, false, false}));
  EXPECT_FALSE(controller().Connected());

  support::writeFile(dir / "codex/config.toml", patched);
  tick();
  EXPECT_FALSE(controller().Connected());
  EXPECT_FALSE(recorded().waitFor(2, 100ms));
}

// The tick runs every five seconds while connected; a click that comes while it reads the files
// is the next action, not one turned away.
TEST_F(Dispatch, AClickDuringTheVerificationTickIsTaken) {
  start();
  connectNow();
  const std::string backupPath = dir / "assistant/codex-backup.json";
  std::promise<void> reading, release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  support::FaultGuard slowRead([&](std::string_view step, const std::string& path) {
    if (step == "read" && path == backupPath && first.exchange(false)) {
      reading.set_value();
      released.wait_for(10s);
    }
    return 0;
  });
  auto ticking = std::async(std::launch::async, [this] { assistant->verifyTick(); });
  ASSERT_EQ(reading.get_future().wait_for(10s), std::future_status::ready);
  act(shell::actionTokenPage);
  release.set_value();
  ticking.wait();
  ASSERT_TRUE(recorded().waitFor(2));
  idle();
  EXPECT_EQ(recorded().updates().back(), (update{"已打开浏览器。", true, false, false, false, false}));
  EXPECT_TRUE(controller().Connected());
}

// Out of descriptors, the backup cannot be opened: that says nothing about the configuration,
// so the relay stays on until the shortage has lasted lastingShortageTicks ticks in a row.
// A tick that cannot settle (an action holds the busy lock) asks to be tried again, so that a
// change seen meanwhile is still verified.
TEST_F(Dispatch, ATickThatCannotSettleAsksForAnother) {
  start();
  connectNow();
  auto busy = holdBusy();
  std::atomic<int> again{0};
  assistant->verifyTick([&again] { ++again; });
  idle();
  EXPECT_EQ(again.load(), 1);
  busy.release();
  assistant->verifyTick([&again] { ++again; });
  idle();
  EXPECT_EQ(again.load(), 1) << "a tick that settled asks for nothing";
}

TEST_F(Dispatch, TheVerificationTickWaitsOutAPassingShortageOfDescriptors) {
  start();
  connectNow();
  const std::string backupPath = dir / "assistant/codex-backup.json";
  bool shortage = true;
  support::FaultGuard outOfDescriptors([&](std::string_view step, const std::string& path) {
    return step == "read" && path == backupPath && shortage ? EMFILE : 0;
  });

  tick();
  EXPECT_TRUE(controller().Connected());
  shortage = false;
  tick();  // the shortage is over: a clean tick starts the count afresh
  EXPECT_TRUE(controller().Connected());

  shortage = true;
  for (int i = 1; i < shell::lastingShortageTicks; ++i) tick();
  EXPECT_TRUE(controller().Connected());
  EXPECT_FALSE(recorded().waitFor(1, 100ms));

  tick();
  ASSERT_TRUE(recorded().waitFor(1));
  EXPECT_EQ(recorded().updates()[0], (update{"读取配置备份失败，请检查文件权限。", false, false, true, false, false}));
  EXPECT_FALSE(controller().Connected());
}

// A read that fails for a reason about the file itself disconnects at the first tick.
TEST_F(Dispatch, TheVerificationTickDisconnectsAtOnceWhenTheBackupIsUnreadable) {
  start();
  connectNow();
  const std::string backupPath = dir / "assistant/codex-backup.json";
  support::FaultGuard denied([&](std::string_view step, const std::string& path) {
    return step == "read" && path == backupPath ? EACCES : 0;
  });
  tick();
  ASSERT_TRUE(recorded().waitFor(1));
  EXPECT_EQ(recorded().updates()[0], (update{"读取配置备份失败，请检查文件权限。", false, false, true, false, false}));
  EXPECT_FALSE(controller().Connected());
}

}  // namespace

// The session's autostart entry follows the connection: a connect of any kind makes sure of it
// while autostart is on, a failed connect writes nothing, restore removes it, and the user's
// "off" (by command or by deleting the entry) holds across later connects.
TEST_F(Dispatch, TheAutostartEntryFollowsConnectAndRestore) {
  ASSERT_TRUE(platform::SaveToken(token));
  start(true);
  const auto autostart = platform::AutostartFor(dir / "assistant");
  ASSERT_TRUE(autostart);
  const auto entry = [&] { return std::filesystem::exists(std::filesystem::symlink_status(autostart->entry)); };
  const auto run = [&](std::int32_t code, const std::string& tokenText = "") {
    recorded().clear();
    act(code, tokenText);
    return finished().second.text;
  };

  answer = [](const support::UpstreamRequest&) { return support::replyWith(401, "{}"); };
  EXPECT_NE(run(shell::actionConnect, "sk-orv-refused"), connectedText);
  EXPECT_FALSE(entry()) << "a failed connect";

  answer = [](const support::UpstreamRequest&) { return support::replyWith(200, R"({"data":[{"id":"gpt-x"}]})"); };
  EXPECT_EQ(run(shell::actionAutoConnect), connectedText);
  EXPECT_TRUE(entry()) << "the connect at launch";
  EXPECT_EQ(run(shell::actionRestore), "原配置已恢复，请重启 Codex。自动连接已关闭。");
  EXPECT_FALSE(entry()) << "restore";

  EXPECT_EQ(run(shell::actionConnect, token), connectedText);
  EXPECT_TRUE(entry()) << "a connect after restore";
  std::filesystem::remove(autostart->entry);  // the user deletes it by hand
  run(shell::actionConnect);                   // disconnects
  EXPECT_EQ(run(shell::actionConnect), connectedText);
  EXPECT_FALSE(entry()) << "deleted by hand stays deleted";
  EXPECT_EQ(platform::AutostartOn(*autostart), false);
}
