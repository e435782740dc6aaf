// The commands on a machine without a desktop: no X display, no D-Bus session, so no Secret
// Service. The real program and the real Codex CLI.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "codex/config.h"
#include "common/wording.h"
#include "e2e/assistant.h"

namespace e2e {
namespace {

const std::string userConfig = "# mine\nmodel = \"o3\"\n";

class Headless : public ::testing::Test {
 protected:
  support::TempDir home;

  std::string assistantDir() const { return home / ".config/Orvane/ConnectionAssistant"; }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", home.path()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"CODEX_HOME", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"QT_QPA_PLATFORM", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home / "no-bus"}};
  }
  // A long-running command, its standard error with its output.
  std::unique_ptr<support::Child> start(const std::vector<std::string>& args) const {
    std::vector<std::string> shArgs{"-c", "exec \"$0\" \"$@\" 2>&1", ORVANE_E2E_ASSISTANT};
    shArgs.insert(shArgs.end(), args.begin(), args.end());
    return std::make_unique<support::Child>("/bin/sh", shArgs, env());
  }
  Outcome run(const std::vector<std::string>& args) const { return runProgram(ORVANE_E2E_ASSISTANT, args, env(), {}, 60s); }

  // The token as the kernel's keyring holds it, read with the keyctl tool.
  std::string kernelToken() const {
    const std::string script = "keyctl pipe $(keyctl search $(keyctl get_persistent @s) user \"$0\") && echo";
    return runProgram("keyctl", {"session", "-", "sh", "-c", script, "orvane:upstream-token-v1:" + home.path()}, env(),
                      {}, 10s, Output::StdoutOnly)
        .output;
  }
};

bool anyFileHolds(const std::string& dir, const std::string& text) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && support::readFile(entry.path()).find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(Headless, ConnectServeStatusAndRestoreOnAServer) {
  Line line([](const support::UpstreamRequest&) { return answerStream("headless pong"); });
  std::filesystem::create_directories(home / ".codex");
  support::writeFile(home / ".codex/config.toml", userConfig);
  std::filesystem::create_directories(home / "project");

  const Outcome before = run({"status"});
  EXPECT_EQ(before.status, 1);
  EXPECT_NE(before.output.find("连接：未连接"), std::string::npos) << before.output;

  // The first connect: the token on standard input, never on the command line.
  {
    auto c = start({"connect", "--line", "mainland", "--model", Model});
    c->write(Token);
    c->closeInput();
    ASSERT_TRUE(c->readUntil("已连接：")) << testing::PrintToString(c->seen());
    EXPECT_EQ(c->readLine(), "没有桌面钥匙串：Token 保存在内核密钥环中，重启或数天未使用后需要重新输入。");
    c->signal(SIGTERM);
    EXPECT_EQ(c->wait(), 0);
  }
  EXPECT_EQ(kernelToken(), Token + "\n");
  EXPECT_FALSE(anyFileHolds(assistantDir(), Token));
  EXPECT_FALSE(anyFileHolds(home / ".codex", Token));

  // serve: the saved settings and token, the relay in the foreground; a real turn through it.
  auto serve = start({"serve"});
  ASSERT_TRUE(serve->readUntil("已连接："));
  const Outcome connected = run({"status"});
  EXPECT_EQ(connected.status, 0) << connected.output;
  EXPECT_NE(connected.output.find("连接：已连接"), std::string::npos);
  EXPECT_NE(connected.output.find("config.toml：已指向连接助手并通过校验"), std::string::npos);
  const Outcome turn =
      runProgram(ORVANE_E2E_CODEX, {"exec", "--skip-git-repo-check", "say pong"}, env(), home / "project");
  EXPECT_EQ(turn.status, 0) << turn.output;
  EXPECT_NE(turn.output.find("headless pong"), std::string::npos) << turn.output;
  EXPECT_EQ(line.responseCalls().size(), 1u);
  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait(), 0);

  const Outcome after = run({"status"});
  EXPECT_EQ(after.status, 1);
  EXPECT_NE(after.output.find("中转 127.0.0.1:17861：没有程序在监听"), std::string::npos) << after.output;

  const Outcome idle = run({"disconnect"});
  EXPECT_EQ(idle.status, 0);
  EXPECT_NE(idle.output.find("已是断开状态"), std::string::npos) << idle.output;

  const Outcome restored = run({"restore", "--yes"});
  EXPECT_EQ(restored.status, 0) << restored.output;
  EXPECT_EQ(support::readFile(home / ".codex/config.toml"), userConfig) << restored.output;
}

// Without a desktop the connect says how the relay outlives a logout; the session's autostart
// entry follows the user's choice: off leaves none and later connects write none, on writes it
// at once while Codex points at the assistant, and restore takes it away.
TEST_F(Headless, AutostartFollowsTheUsersChoice) {
  Line line([](const support::UpstreamRequest&) { return answerStream("pong"); });
  const std::string entry = home / ".config/autostart/orvane-assistant.desktop";
  const auto said = [this](const std::vector<std::string>& args) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 0) << o.output;
    return o.output;
  };
  EXPECT_EQ(said({"autostart", "status"}), "自启动：开（连接后随桌面登录在后台启动）\n");
  {
    auto c = start({"connect", "--line", "mainland", "--model", Model});
    c->write(Token);
    c->closeInput();
    ASSERT_TRUE(c->readUntil("已连接："));
    const auto advice = c->readUntil("要在重启和退出登录后保持中转运行");
    ASSERT_TRUE(advice);
    EXPECT_NE(advice->find("loginctl enable-linger"), std::string::npos);
    c->signal(SIGTERM);
    EXPECT_EQ(c->wait(), 0);
  }
  EXPECT_TRUE(std::filesystem::exists(entry));

  EXPECT_EQ(said({"autostart", "off"}), "自启动已关闭。\n");
  EXPECT_FALSE(std::filesystem::exists(entry));
  {
    auto serve = start({"serve"});
    ASSERT_TRUE(serve->readUntil("已连接："));
    serve->signal(SIGTERM);
    EXPECT_EQ(serve->wait(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(entry)) << "a later connect brought it back";
  EXPECT_EQ(said({"autostart", "status"}), "自启动：关\n");

  EXPECT_EQ(said({"autostart", "on"}), "自启动已开启。\n");
  EXPECT_TRUE(std::filesystem::exists(entry));
  said({"restore", "--yes"});
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// `(echo TOKEN; sleep 1000) | orvane-assistant connect`: the token's line is enough, the writer
// may stay. A pipe that never says anything is given up with a message.
TEST_F(Headless, TheTokensLineIsEnoughAndASilentPipeIsGivenUp) {
  {
    auto silent = start({"connect", "--line", "mainland", "--model", Model});
    EXPECT_EQ(silent->readUntil("10 秒内"), "10 秒内没有从标准输入读到 Token。请在终端上运行后输入，或用 printf '%s\\n' \"$TOKEN\" | orvane-assistant connect 传入。");
    EXPECT_EQ(silent->wait(), 1);
  }
  Line line([](const support::UpstreamRequest&) { return answerStream("pong"); });
  auto c = start({"connect", "--line", "mainland", "--model", Model});
  c->write(Token);  // and the input stays open
  ASSERT_TRUE(c->readUntil("已连接：")) << testing::PrintToString(c->seen());
  c->signal(SIGTERM);
  EXPECT_EQ(c->wait(), 0);
}

TEST_F(Headless, WithoutADisplayTheWindowNamesTheCommands) {
  const Outcome out = run({});
  EXPECT_EQ(out.status, 1);  // not an abort
  EXPECT_NE(out.output.find("没有可用的图形界面"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("connect、serve、status"), std::string::npos);
  // The self-test is a window start like any other: the same check, the same words.
  const Outcome smoke = run({"--smoke-test"});
  EXPECT_EQ(smoke.status, 1);  // not an abort
  EXPECT_EQ(smoke.output, out.output);
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.output.starts_with("用法：orvane-assistant [命令]")) << help.output;
  EXPECT_EQ(run({"--version"}).output, "orvane-assistant 0.1.0\n");
  EXPECT_EQ(run({"nonsense"}).status, 2);
}

// Every command reads its command line with one parser: a wrong one gets one sentence naming the
// argument, and exit status 2, before anything runs.
TEST_F(Headless, WrongCommandLinesGetOneMessageAndStatusTwo) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"connect", "--line", "moon"}, "connect 的参数有误：--line。"},
      {{"connect", "--model"}, "connect 的参数有误：--model。"},
      {{"connect", "--token", "sk-orv-x"}, "connect 的参数有误：--token。"},
      {{"usage", "--days", "0"}, "usage 的参数有误：--days。"},
      {{"usage", "--days", "181"}, "usage 的参数有误：--days。"},
      {{"restore", "--no"}, "restore 的参数有误：--no。"},
      {{"restore", "--keep-changes", "--original", "--yes"}, "restore 的参数有误：--original。"},
      {{"repair"}, "repair 的参数有误：settings|backup|entry。"},
      {{"repair", "config"}, "repair 的参数有误：config。"},
      {{"status", "extra"}, "status 的参数有误：extra。"},
      {{"doctor", "--turn", "--turn"}, "doctor 的参数有误：--turn。"},
      {{"autostart"}, "autostart 的参数有误：on|off|status。"},
      {{"autostart", "maybe"}, "autostart 的参数有误：maybe。"},
      {{"autostart", "on", "off"}, "autostart 的参数有误：off。"},
  };
  for (const auto& [args, said] : cases) {
    const Outcome out = run(args);
    EXPECT_EQ(out.status, 2) << args[0];
    EXPECT_EQ(out.output, said + "运行 orvane-assistant --help 查看用法。\n") << args[0];
  }
  EXPECT_FALSE(std::filesystem::exists(assistantDir()));  // nothing ran
}

// The start-up dead ends: a damaged settings file or backup is set aside on the user's word
// only, kept beside under a name of its own, and the commands work again.
TEST_F(Headless, DamagedFilesAreSetAsideOnlyWhenAsked) {
  const std::string damagedSettings = "{\"endpoint\":\"https://elsewhere/v1\"";
  std::filesystem::create_directories(assistantDir());
  support::writeFile(assistantDir() + "/settings.json", damagedSettings);
  const std::string repairSettings = "助手设置文件需要修复，请保留 settings.json 与 codex-backup.json 后联系支持。\n";
  EXPECT_EQ(run({"status"}).output, repairSettings);
  // Without a terminal to confirm on, and for the other file, nothing moves.
  EXPECT_EQ(run({"repair", "settings"}).status, 1);
  EXPECT_EQ(run({"repair", "backup", "--yes"}).output, "配置备份完好，无需处理。\n");
  EXPECT_EQ(support::readFile(assistantDir() + "/settings.json"), damagedSettings);

  const Outcome reset = run({"repair", "settings", "--yes"});
  EXPECT_EQ(reset.status, 0) << reset.output;
  EXPECT_FALSE(support::exists(assistantDir() + "/settings.json"));
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(assistantDir())) {
    if (e.path().filename().string().starts_with("settings.json.damaged-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(support::readFile(aside[0]), damagedSettings);
  EXPECT_NE(reset.output.find(aside[0]), std::string::npos) << reset.output;
  const Outcome status = run({"status"});
  EXPECT_NE(status.output.find("线路：中国大陆线路"), std::string::npos) << status.output;
  EXPECT_EQ(run({"repair", "settings", "--yes"}).output, "助手设置文件完好，无需修复。\n");

  // A damaged backup: config.toml stays as it is.
  std::filesystem::create_directories(home / ".codex");
  support::writeFile(home / ".codex/config.toml", userConfig);
  support::writeFile(assistantDir() + "/codex-backup.json", "{\"Phase\":\"done\"}");
  // Every door that meets it names the way past it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"restore", "--yes"}, {"status"}, {"doctor"}}) {
    const Outcome refused = run(args);
    EXPECT_NE(refused.output.find(codex::errBackupDamaged), std::string::npos) << args[0] << refused.output;
    EXPECT_NE(refused.output.find(common::wording::repairBackup), std::string::npos) << args[0] << refused.output;
  }
  const Outcome setAside = run({"repair", "backup", "--yes"});
  EXPECT_EQ(setAside.status, 0) << setAside.output;
  EXPECT_FALSE(support::exists(assistantDir() + "/codex-backup.json"));
  EXPECT_EQ(support::readFile(home / ".codex/config.toml"), userConfig);
  EXPECT_EQ(run({"restore", "--yes"}).status, 0);
}

// The window's start on a damaged settings file: the alert offers the reset beside its close
// button, and only pressing it sets the file aside.
TEST_F(Headless, TheStartUpAlertResetsDamagedSettingsOnlyWhenAsked) {
  const std::string damaged = "[1,2]";
  std::filesystem::create_directories(assistantDir());
  support::writeFile(assistantDir() + "/settings.json", damaged);
  for (const char* answer : {"0", "1"}) {
    auto vars = env();
    vars["ORVANE_SCRIPTED_ASK"] = answer;
    const Outcome start = runProgram(ORVANE_SCRIPTED_ASSISTANT, {}, vars, {}, 60s);
    EXPECT_EQ(start.status, 1);
    EXPECT_TRUE(start.output.starts_with(
        "ask 另存损坏的设置并恢复默认 助手设置文件需要修复，请保留 settings.json 与 codex-backup.json 后联系支持。\n"))
        << start.output;
    if (std::string_view(answer) == "0") {
      EXPECT_EQ(support::readFile(assistantDir() + "/settings.json"), damaged);
      continue;
    }
    EXPECT_NE(start.output.find("alert 已将损坏的设置文件另存为 " + assistantDir() + "/settings.json.damaged-"),
              std::string::npos)
        << start.output;
    EXPECT_FALSE(support::exists(assistantDir() + "/settings.json"));
  }
}

// The window and serve on one directory: whichever starts second refuses, the first goes on. The
// commands that a running assistant can carry out itself are handed to it instead.
TEST_F(Machine, CommandsNextToTheWindowAreRefusedOrHandedToIt) {
  Line line([](const support::UpstreamRequest&) { return answerStream("still here"); });
  auto window = startAssistant();
  // Every command that needs the lock for itself says so; status reads beside the window.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"serve"}, {"install-cli"}}) {
    const Outcome refused = runProgram(ORVANE_E2E_ASSISTANT, args, env(), {}, 30s);
    EXPECT_EQ(refused.status, 1) << args[0];
    EXPECT_NE(refused.output.find("连接助手已经在运行（窗口或 serve）"), std::string::npos) << refused.output;
  }
  const Outcome status = runProgram(ORVANE_E2E_ASSISTANT, {"status"}, env(), {}, 30s);
  EXPECT_EQ(status.status, 0) << status.output;
  const Outcome turn = codexExec("say it");
  EXPECT_NE(turn.output.find("still here"), std::string::npos) << turn.output;

  const Outcome disconnected = runProgram(ORVANE_E2E_ASSISTANT, {"disconnect"}, env(), {}, 30s);
  EXPECT_EQ(disconnected.status, 0) << disconnected.output;
  EXPECT_EQ(runProgram(ORVANE_E2E_ASSISTANT, {"status"}, env(), {}, 30s).status, 1);
  const Outcome restored = runProgram(ORVANE_E2E_ASSISTANT, {"restore", "--yes"}, env(), {}, 30s);
  EXPECT_EQ(restored.status, 0) << restored.output;
  EXPECT_FALSE(std::filesystem::exists(assistantDir() + "/codex-backup.json"));
  quit(*window);
}

TEST_F(Machine, TheWindowNextToServeIsRefusedAndServeGoesOn) {
  Line line([](const support::UpstreamRequest&) { return answerStream("served"); });
  std::vector<std::string> shArgs{"-c", "exec \"$0\" serve 2>&1", ORVANE_E2E_ASSISTANT};
  support::Child serve("/bin/sh", shArgs, env());
  ASSERT_TRUE(serve.readUntil("已连接："));
  support::Child window(ORVANE_SCRIPTED_ASSISTANT, {}, env());
  EXPECT_EQ(window.readUntil("alert "), "alert 连接助手已经运行，请使用系统托盘图标。");
  EXPECT_EQ(window.wait(), 1);
  const Outcome turn = codexExec("say it");
  EXPECT_NE(turn.output.find("served"), std::string::npos) << turn.output;
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(), 0);
}

}  // namespace
}  // namespace e2e
