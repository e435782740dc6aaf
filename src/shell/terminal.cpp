// The commands for machines without a desktop (SSH, WSL, servers): one program and one state
// with the window, so a connect on a server and the window on a desktop see the same settings,
// backup, lock and keyring entry. Results go to standard output, errors to standard error.
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "common/file.h"
#include "common/lines.h"
#include "common/text.h"
#include "doctor/doctor.h"
#include "installer/installer.h"
#include "platform/credentials.h"
#include "platform/lock.h"
#include "relay/server.h"
#include "shell/bridge.h"
#include "shell/commands.h"
#include "shell/shell.h"

namespace shell {
namespace {

using common::Result;

constexpr std::string_view anotherInstance =
    "连接助手已经在运行（窗口或 serve）。请先退出它，或在那里操作；status 与 doctor 可以同时使用。";

// The terminal's wait for the quit.
struct terminalWait {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool serving = false;  // connected and waiting; a relay lost now ends the run with 1
  int status = 0;
};
terminalWait& waiting() {
  static terminalWait w;
  return w;
}

void waitForQuit() {
  auto& w = waiting();
  std::unique_lock lock(w.mu);
  w.cv.wait(lock, [&w] { return w.stopped; });
}

// The exit status of a command run under the instance lock.
int statusOf(const Result<>& r) {
  if (!r) {
    complain(r.error().Code() == platform::codeRunning ? anotherInstance : r.error().Message());
    return 1;
  }
  return waiting().status;
}

// Runs `body` under the instance lock with the terminal as the face.
int underLock(const std::function<Result<>()>& body) {
  auto dirs = userDirectories();
  if (!dirs) {
    complain(dirs.error().Message());
    return 1;
  }
  shared().face = surface::terminal;
  return statusOf(runAssistant(*dirs, body));
}

// How long a pipe may stay silent before its token's line is given up.
constexpr auto tokenPatience = std::chrono::seconds(10);

// The token typed on a terminal (without echo) or piped in; white space at the ends dropped.
Result<std::string> readToken() {
  std::string text;
  if (::isatty(STDIN_FILENO)) {
    std::fputs("请输入 Orvane Token（输入不显示；留空则用已保存的 Token）：", stderr);
    std::fflush(stderr);
    termios saved{};
    const bool quiet = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
      termios silent = saved;
      silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    std::getline(std::cin, text);
    if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
  } else {
    // Its first line: the writer may stay open after it. A token is far shorter than the cap,
    // which keeps a wrong pipe from filling memory.
    auto line = common::ReadLine(STDIN_FILENO, 65536, tokenPatience);
    if (!line) {
      return common::Fail("10 秒内没有从标准输入读到 Token。请在终端上运行后输入，或用 printf '%s\\n' \"$TOKEN\" | orvane-assistant connect 传入。");
    }
    text = std::move(*line);
  }
  return std::string(app::trimSpace(text));
}

std::string_view lineName(std::string_view endpoint) {
  return common::LineOr(endpoint).name;
}

// Connects with `token` (the saved one when empty), then serves until the quit.
Result<> connectAndServe(std::string_view typed, const std::string& endpoint, const std::string& model) {
  auto& s = shared();
  const platform::Keyring keyring = platform::ActiveKeyring();
  const auto token = tokenOrSaved(typed);
  if (!token) return std::unexpected(token.error());
  app::SaveFunc save;
  if (keyring != platform::Keyring::none) save = keepToken;
  // Held as an action would hold it: the verification ticks and notices stay out while the
  // connect runs. Nothing else takes it without a window.
  s.busy.tryLock();
  auto connected = s.controller->Connect(*token, endpoint, model, save);
  s.busy.unlock();
  if (!connected) return std::unexpected(connected.error());

  say("已连接：" + std::string(lineName(endpoint)) + " · " + common::Escaped(model) + "。中转运行在 " +
      std::string(relay::ListenAddress) + "，按 Ctrl+C 停止；Codex 配置保持指向连接助手。");
  if (keyring == platform::Keyring::kernel) {
    say("没有桌面钥匙串：Token 保存在内核密钥环中，重启或数天未使用后需要重新输入。");
  } else if (keyring == platform::Keyring::none) {
    say(platform::errNoKeyring);
  }
  {
    std::lock_guard lock(waiting().mu);
    waiting().serving = true;
  }
  waitForQuit();
  return {};
}

std::optional<std::string> endpointOf(std::string_view line) {
  const common::Line* called = common::LineCalled(line);
  if (!called) return std::nullopt;
  return std::string(called->endpoint);
}

}  // namespace

int connectCommand(const arguments& args) {
  std::optional<std::string> endpoint, model;
  if (const auto line = args.find("--line"); line != args.end()) {
    endpoint = endpointOf(line->second);
    if (!endpoint) return wrongArgument("connect", "--line");
  }
  if (const auto m = args.find("--model"); m != args.end()) model = m->second;
  const auto token = readToken();
  if (!token) {
    complain(token.error().Message());
    return 1;
  }
  return underLock([&] {
    const auto saved = shared().controller->Settings();
    return connectAndServe(*token, endpoint.value_or(saved.Endpoint), model.value_or(saved.Model));
  });
}

int serveCommand(const arguments&) {
  return underLock([]() -> Result<> {
    const auto saved = shared().controller->Settings();
    if (!saved.AutoConnect) {
      return common::Fail("自动连接未开启（尚未连接过，或已恢复原配置）。请先运行 orvane-assistant connect。");
    }
    return connectAndServe({}, saved.Endpoint, saved.Model);
  });
}

int statusCommand(const arguments&) {
  const auto state = lookOn();
  if (!state) {
    complain(state.error().Message());
    return 1;
  }
  const auto settings = state->controller->Settings();
  const auto verified = state->controller->Verify();
  const auto relayState = doctor::ProbeRelay(common::Context::Background(), settings.LocalKey);
  const bool connected = verified && relayState == doctor::RelayState::ours;
  say(std::string("连接：") + (connected ? "已连接" : "未连接"));
  say("线路：" + std::string(lineName(settings.Endpoint)));
  // The settings file and the environment are not ours alone: what they hold is shown, never obeyed.
  say("模型：" + common::Escaped(settings.Model));
  say("Codex 配置目录：" + common::Escaped(state->codexHome));
  const std::string config = verified ? "已指向连接助手并通过校验"
                             : verified.error().Code() == codex::codeFirstConnect ? "尚未由连接助手配置"
                                                                                      : verified.error().Message();
  say("config.toml：" + config);
  say("中转 " + std::string(relay::ListenAddress) + "：" + doctor::RelayStateText(relayState));
  say(std::string("自动连接：") + (settings.AutoConnect ? "开" : "关"));
  return connected ? 0 : 1;
}

int disconnectCommand(const arguments&) {
  return underLock([] {
    say("中转没有在本进程运行，已是断开状态。");
    return Result<>{};
  });
}

namespace {

bool confirmRestore() {
  std::fputs("恢复原配置？当前回复会中断，恢复后请重启 Codex。[y/N] ", stderr);
  std::fflush(stderr);
  std::string answer;
  std::getline(std::cin, answer);
  return answer == "y" || answer == "Y" || answer == "yes";
}

}  // namespace

int restoreCommand(const arguments& args) {
  if (!args.contains("--yes")) {
    if (!::isatty(STDIN_FILENO)) {
      complain("恢复原配置需要确认：请在终端上运行，或加上 --yes。");
      return 1;
    }
    if (!confirmRestore()) {
      complain("已取消。");
      return 1;
    }
  }
  return underLock([]() -> Result<> {
    if (auto r = shared().controller->Restore(); !r) return r;
    say("原配置已恢复，请重启 Codex。自动连接已关闭。");
    return {};
  });
}

namespace {

// The installer's progress as a bar on a terminal, as lines elsewhere.
void showProgress(const std::string& text) {
  if (!::isatty(STDOUT_FILENO)) return say(text);
  const auto percent = text.rfind('%');
  const auto digits = text.find_last_not_of("0123456789", percent == std::string::npos ? 0 : percent - 1);
  std::string bar;
  if (percent != std::string::npos && digits != std::string::npos && digits + 1 < percent) {
    const int value = std::stoi(text.substr(digits + 1, percent - digits - 1));
    bar = "[" + std::string(static_cast<std::size_t>(value / 5), '#') + std::string(20 - value / 5, ' ') + "] ";
  }
  std::fprintf(stdout, "\r\033[K%s%s", bar.c_str(), text.c_str());
  std::fflush(stdout);
}

}  // namespace

int installCommand(const arguments&) {
  return underLock([]() -> Result<> {
    auto& s = shared();
    auto installed = installer::Install(s.root, s.installerDir, showProgress);
    if (::isatty(STDOUT_FILENO)) std::fputc('\n', stdout);
    if (!installed) return std::unexpected(installed.error());
    say("Codex CLI 已安装：" + *installed);
    return {};
  });
}

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void complain(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

Result<onlooker> lookOn() {
  auto dirs = userDirectories();
  if (!dirs) return std::unexpected(dirs.error());
  auto codexHome = absolutePath(dirs->codexHome);
  if (!codexHome) return std::unexpected(codexHome.error());
  auto controller = app::Controller::New(dirs->assistant, *codexHome);
  if (!controller) return std::unexpected(controller.error());
  return onlooker{std::move(*dirs), std::move(*codexHome), std::move(*controller)};
}

void terminalUpdate(std::string_view text, const view& v) {
  auto& w = waiting();
  if (v.show) {
    complain(text);
  } else {
    say(text);
  }
  bool lost = false;
  {
    std::lock_guard lock(w.mu);
    lost = w.serving && !v.connected;
    if (lost) {
      w.serving = false;
      w.status = 1;
    }
  }
  if (lost) macQuit();
}

void terminalStop() {
  auto& w = waiting();
  {
    std::lock_guard lock(w.mu);
    w.stopped = true;
  }
  w.cv.notify_all();
}

}  // namespace shell
