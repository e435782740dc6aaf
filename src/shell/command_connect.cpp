// `orvane-assistant connect` and `serve`: connect, then run the relay in the foreground until
// the quit, as the window would.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>

#include "common/file.h"
#include "common/lines.h"
#include "common/text.h"
#include "platform/credentials.h"
#include "platform/summon.h"
#include "relay/server.h"
#include "shell/commands.h"
#include "shell/retry.h"
#include "shell/shell.h"
#include "shell/terminal.h"
#include "window/bridge.h"

namespace shell {
namespace {

using common::Result;

// How long a pipe may stay silent before its token's line is given up.
constexpr auto tokenPatience = std::chrono::seconds(10);

// The terminal's settings before the token prompt turned echo off, for the handler below.
termios echoing{};
// The signals that end the program at the prompt (Ctrl+C, Ctrl+\, a closed terminal, a kill).
constexpr std::array promptEnders{SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// Gives the terminal its echo back, then lets the signal end the program as it would have:
// the handler has already made way for the default action, which the raise takes once it returns.
void restoreEcho(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &echoing);
  ::raise(sig);
}

// A line typed on the terminal without echo; the echo comes back on every way out.
std::string readHidden() {
  std::string text;
  if (::tcgetattr(STDIN_FILENO, &echoing) != 0) {
    std::getline(std::cin, text);
    return text;
  }
  struct sigaction restoring {};
  restoring.sa_handler = restoreEcho;
  restoring.sa_flags = SA_RESETHAND;
  std::array<struct sigaction, promptEnders.size()> before{};
  for (std::size_t i = 0; i < promptEnders.size(); ++i) ::sigaction(promptEnders[i], &restoring, &before[i]);
  termios silent = echoing;
  silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
  std::getline(std::cin, text);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &echoing);
  for (std::size_t i = 0; i < promptEnders.size(); ++i) ::sigaction(promptEnders[i], &before[i], nullptr);
  return text;
}

// The token typed on a terminal (without echo) or piped in; white space at the ends dropped.
Result<std::string> readToken() {
  std::string text;
  if (::isatty(STDIN_FILENO)) {
    std::fputs("请输入 Orvane Token（输入不显示；留空则用已保存的 Token）：", stderr);
    std::fflush(stderr);
    text = readHidden();
    std::fputc('\n', stderr);
  } else {
    // Its first line: the writer may stay open after it. A token is far shorter than the cap,
    // which keeps a wrong pipe from filling memory.
    auto line = common::ReadLine(STDIN_FILENO, 65536, tokenPatience);
    if (!line && line.error().SystemError() == std::errc::bad_file_descriptor) {
      return common::Fail("标准输入已关闭，读不到 Token。请在终端上运行后输入，或用 printf '%s\\n' \"$TOKEN\" | orvane-assistant connect 传入。");
    }
    if (!line) {
      return common::Fail("10 秒内没有从标准输入读到 Token。请在终端上运行后输入，或用 printf '%s\\n' \"$TOKEN\" | orvane-assistant connect 传入。");
    }
    text = std::move(*line);
  }
  return std::string(common::TrimSpace(text));
}

// What a connect without a desktop adds: how the relay keeps running across logins and reboots.
constexpr std::string_view keepRunning =
    "要在重启和退出登录后保持中转运行：按 Ctrl+C 停止本命令，然后运行 systemctl --user enable --now "
    "orvane-assistant（用户服务，用已保存的设置连接），再运行 loginctl enable-linger（否则退出登录后用户服务会停止）。";

// What a connect says that finds another action under way.
constexpr std::string_view errBusy = "另一项操作正在进行，请稍后再试。";

// Runs `connect` as an action would, holding the busy lock: the verification ticks and notices
// stay out meanwhile. Without a window nothing else takes it; were it taken, the connect would
// not run beside that holder.
Result<std::string> held(Assistant& s, const std::function<Result<std::string>()>& connect) {
  auto busy = s.holdBusy();
  if (!busy) return common::Fail(std::string(errBusy));
  busy.wait();
  return connect();
}

// Connects through `connect`, then serves until the quit. `automatic`: the saved settings, as the
// user service starts them, which wait for a network that is not up yet; otherwise a connect by
// hand, which also says how to keep the relay running when there is no desktop to start with.
// `used`: the keyring the connect learned it has, when it did; otherwise it is looked for here.
Result<> connectAndServe(Assistant& s, terminalFace& face, const std::function<Result<std::string>()>& connect,
                         bool automatic, const std::optional<platform::Keyring>& used = std::nullopt) {
  auto connected = held(s, connect);
  if (automatic && !connected && waitsForNetwork(connected.error())) {
    complain(waitingText);
    const auto retried = retryConnect(s.root(), s.pauses(), [&s, &connect] {
      return std::optional<Result<std::string>>(held(s, connect));
    });
    if (!retried) return {};  // the quit came first
    connected = *retried;
  }
  if (!connected) return std::unexpected(connected.error());

  const auto now = s.controller().Settings();
  say("已连接：" + std::string(now.Line().name) + " · " + common::Escaped(now.Model) + "。中转运行在 " +
      std::string(relay::ListenAddress) + "，按 Ctrl+C 停止；Codex 配置保持指向连接助手。");
  if (const std::string notice = s.controller().ModelNotice(); !notice.empty()) complain(notice);
  const platform::Keyring keyring = used ? *used : platform::ActiveKeyring();
  if (keyring == platform::Keyring::kernel) {
    say("没有桌面钥匙串：Token 保存在内核密钥环中，重启或数天未使用后需要重新输入。");
  } else if (keyring == platform::Keyring::none) {
    say(platform::errNoKeyring);
  }
  if (!connected->empty()) complain(*connected);
  if (!automatic && assistantCanShow() == 0) say(keepRunning);
  // Commands typed at another terminal meanwhile are carried out here.
  auto errands = platform::SummonListener::Listen(s.assistantDir(), {}, [&s](const std::string& words) {
    return s.errand(words);
  });
  face.serve();
  face.waitForQuit();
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
  // With the saved token, an assistant already running connects in its place.
  std::string errand;
  if (token->empty() && model.value_or("").find(' ') == std::string::npos) {
    errand = "connect";
    if (const auto line = args.find("--line"); line != args.end()) errand += " --line " + line->second;
    if (model) errand += " --model " + *model;
  }
  // Looked for once: the read or the save and the closing words all use it.
  std::optional<platform::Keyring> keyring;
  return underLock([&](Assistant& s, terminalFace& face) {
    return connectAndServe(s, face, [&]() -> Result<std::string> {
      const auto saved = s.controller().Settings();
      keyring = platform::ActiveKeyring();
      const auto typed = token->empty() ? platform::GetToken(*keyring) : Result<std::string>(*token);
      if (!typed) return std::unexpected(typed.error());
      // A token read from the keyring is kept there already.
      app::SaveFunc save;
      if (!token->empty() && *keyring != platform::Keyring::none) {
        save = [kept = *keyring](std::string_view t) { return platform::SaveToken(std::string(t), kept); };
      }
      return s.connect(*typed, endpoint.value_or(saved.Endpoint), model.value_or(saved.Model), save);
    }, false, keyring);
  }, errand);
}

// What `serve` adds to a refusal that only the user can mend.
constexpr std::string_view waitingForUser =
    "这需要您处理，serve 不会自动重试，用户服务也不会自动重启：处理后请运行 orvane-assistant connect 重新连接，"
    "再运行 systemctl --user restart orvane-assistant。";

int serveCommand(const arguments&) {
  return underLock(
      [](Assistant& s, terminalFace& face) -> Result<> {
        const auto saved = s.controller().Settings();
        if (!saved.AutoConnect) {
          return common::Fail(common::Error::Problem(
              std::string(codeAutoConnectOff), "自动连接未开启（尚未连接过，或已恢复原配置）。请先运行 orvane-assistant connect。"));
        }
        return connectAndServe(s, face, [&s] { return s.autoConnect(); }, true);
      },
      {},
      // Network failures are tried again inside; what is left for the unit to restart on is
      // what a new start may get past.
      [](const common::Error& e) {
        if (!waitsForUser(e)) return 1;
        complain(waitingForUser);
        return exitWaitsForUser;
      });
}

}  // namespace shell
