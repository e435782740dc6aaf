// Every user action arrives here: quick decisions on the main thread, the work on the shell's
// worker, one action at a time under the busy lock.
#include <string>

#include "common/desktop.h"
#include "common/lines.h"
#include "common/text.h"
#include "common/thread.h"
#include "common/wording.h"
#include "installer/installer.h"
#include "platform/launch.h"
#include "shell/bridge.h"
#include "shell/retry.h"
#include "shell/shell.h"

namespace shell {
namespace {

using common::Result;

struct action {
  std::int32_t code;
  std::string token;
  const common::Line* line;  // picked in the window (an automatic connect reads the saved one)
  std::string model;
  std::string folder;
};

struct outcome {
  Result<std::string> text;  // the success text, or the error
  bool connected = false;    // the connect handler made a connection
};

constexpr std::string_view connectedText = "已连接。选择项目并启动 Codex；已有会话请重启。";

// Code 1: connect, or disconnect what runs.
outcome connectOrDisconnect(Assistant& s, const action& a, bool connectedAtStart) {
  if (connectedAtStart) {
    s.controller().Disconnect();
    return {std::string("已断开，点击连接可继续使用。")};
  }
  const auto token = tokenOrSaved(common::TrimSpace(a.token));
  if (!token) return {std::unexpected(token.error())};
  auto notice = s.connect(*token, a.line->endpoint, a.model, keepToken);
  if (!notice) return {std::unexpected(notice.error())};
  // The controls show the connection; the text says what the session will not do.
  if (!notice->empty()) return {std::move(*notice), true};
  return {std::string(connectedText), true};
}

// The update that ends an automatic connect, at the start or after waiting for the network. It
// hides the window, unless the line lacks the saved model: that notice needs the user. Else the
// text says what the session will not do, when the connect found that.
void finishAutoConnect(Assistant& s, busyGuard held, const Result<std::string>& connected) {
  if (!connected) {
    s.finishUpdate(std::move(held), connected.error().Message(),
                   {.connected = s.controller().Connected(), .show = true});
    return;
  }
  const std::string notice = s.controller().ModelNotice();
  const std::string text = !notice.empty() ? notice : !connected->empty() ? *connected : std::string(connectedText);
  s.finishUpdate(std::move(held), text,
                 {.connected = true, .show = !notice.empty(), .hide = notice.empty(), .clearToken = true});
}

Result<std::string> install(Assistant& s, bool connectedAtStart) {
  auto r = installer::Install(s.root(), s.installerDir(), [&s, connectedAtStart](const std::string& progress) {
    s.macUpdate(progress, {.connected = connectedAtStart, .busy = true});
  });
  if (!r) return std::unexpected(r.error());
  return std::string("Codex CLI 安装完成，连接后选择项目即可启动。");
}

Result<std::string> launch(Assistant& s, const action& a, bool connectedAtStart) {
  if (!connectedAtStart) return common::Fail("请先连接，再启动 Codex。");
  if (auto r = s.controller().Verify(); !r) {
    s.controller().Disconnect();
    return std::unexpected(r.error());
  }
  auto installed = installer::Installed(s.installerDir());
  const std::string cli = installed ? *installed : platform::FindCLI();
  if (cli.empty()) return common::Fail("请先点击「安装 Codex CLI」。");
  if (auto r = platform::LaunchCLI(cli, a.folder, s.codexHome()); !r) return std::unexpected(r.error());
  return std::string(common::desktop::codexLaunched);
}

Result<std::string> restore(Assistant& s) {
  if (auto r = s.restore(); !r) return std::unexpected(r.error());
  return std::string(common::wording::restored);
}

Result<std::string> resolve(Assistant& s, codex::Resolution way) {
  const auto kept = s.resolve(way);
  if (!kept) return std::unexpected(kept.error());
  return std::string(resolvedText(way));
}

Result<std::string> openPage(const action& a) {
  const std::string root(a.line->site);
  if (auto r = platform::OpenURL(a.code == actionTokenPage ? root + "/tokens" : root); !r) {
    return std::unexpected(r.error());
  }
  return std::string("已打开浏览器。");
}

outcome handle(Assistant& s, const action& a, bool connectedAtStart) {
  switch (a.code) {
    case actionConnect:
      return connectOrDisconnect(s, a, connectedAtStart);
    case actionInstall:
      return {install(s, connectedAtStart)};
    case actionLaunch:
      return {launch(s, a, connectedAtStart)};
    case actionRestore:
      return {restore(s)};
    case actionKeepChanges:
      return {resolve(s, codex::Resolution::keepChanges)};
    case actionOriginal:
      return {resolve(s, codex::Resolution::original)};
    case actionReplaceEntry: {
      const auto kept = s.controller().ReplaceEntry();
      if (!kept) return {std::unexpected(kept.error())};
      return {entryReplacedText(*kept)};
    }
    case actionTokenPage:
    case actionDashboard:
      return {openPage(a)};
    default:
      return {std::string("准备就绪。")};
  }
}

void runAction(Assistant& s, const action& a, busyGuard held) {
  if (s.quitting()) return;
  const bool connectedAtStart = s.controller().Connected();
  s.macUpdate("正在处理…", {.connected = connectedAtStart, .busy = true});
  if (a.code == actionAutoConnect) {
    const auto connected = s.autoConnect();
    // A network that is not up yet (a start before Wi-Fi has joined) is waited for quietly.
    if (!connected && waitsForNetwork(connected.error()) && s.retryAutoConnect()) {
      s.finishUpdate(std::move(held), waitingText, {.waiting = true});
    } else {
      finishAutoConnect(s, std::move(held), connected);
    }
    return;
  }
  const outcome o = handle(s, a, connectedAtStart);
  const bool failed = !o.text.has_value();
  s.finishUpdate(std::move(held), failed ? o.text.error().Message() : *o.text,
                 {.connected = s.controller().Connected(), .show = failed, .clearToken = o.connected});
  if (failed) s.explain(o.text.error());
}

}  // namespace

bool Assistant::retryAutoConnect() {
  if (retrying_.exchange(true)) return true;
  retrier_ = std::jthread();  // tries that ended before
  auto tries = common::NewThread<std::jthread>([this] {
    bool needless = false;
    // The last try's hold on the busy lock; its update releases it.
    busyGuard last;
    const auto outcome = retryConnect(root_, pauses_, [this, &needless, &last]() -> std::optional<Result<std::string>> {
      auto held = busy_.tryLock();
      if (!held) return std::nullopt;
      if (!controller_->Settings().AutoConnect || controller_->Connected()) {
        needless = true;
        return Result<std::string>{};
      }
      auto r = autoConnect();
      if (r || !waitsForNetwork(r.error())) last = std::move(held);
      return r;
    });
    if (outcome && !needless) finishAutoConnect(*this, std::move(last), *outcome);
    retrying_.store(false);
  });
  if (!tries) {
    retrying_.store(false);
    return false;
  }
  retrier_ = std::move(*tries);
  return true;
}

void Assistant::act(std::int32_t code, std::string_view token, std::string_view model, std::string_view folder,
                    const common::Line& line) {
  if (code == actionQuit) {
    macQuit();
    return;
  }
  if (smoke_) return;
  // An automatic connect reads the saved line, model and token itself.
  if (code == actionAutoConnect && !controller_->Settings().AutoConnect) return;
  action a{code, std::string(token), &line, std::string(model), std::string(folder)};
  auto held = busy_.tryLock();
  if (!held) return;
  // A task that cannot be posted lets go of the lock as it goes.
  auto run = [this, a = std::move(a), held = std::move(held)]() mutable { runAction(*this, a, std::move(held)); };
  if (!tasks_.Post(std::move(run))) {
    macUpdate(common::errNoThread, {.connected = controller_->Connected(), .show = true});
  }
}

}  // namespace shell
