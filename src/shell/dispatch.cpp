// Every user action arrives here: quick decisions on the main thread, the work on the shell's
// worker, one action at a time under the busy lock.
#include <algorithm>
#include <string>
#include <vector>

#include "app/paths.h"
#include "common/desktop.h"
#include "common/lines.h"
#include "common/text.h"
#include "common/thread.h"
#include "common/wording.h"
#include "installer/installer.h"
#include "platform/launch.h"
#include "relay/check.h"
#include "shell/retry.h"
#include "shell/shell.h"
#include "window/bridge.h"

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
constexpr std::string_view disconnectedText = "已断开，点击连接可继续使用。";

// Code 1: connect, or disconnect what runs.
outcome connectOrDisconnect(Assistant& s, const action& a, bool connectedAtStart) {
  if (connectedAtStart) {
    s.controller().Disconnect();
    return {std::string(disconnectedText)};
  }
  const auto token = tokenOrSaved(common::TrimSpace(a.token));
  if (!token) return {std::unexpected(token.error())};
  auto notice = s.connect(*token, a.line->endpoint, a.model, keeping(common::TrimSpace(a.token)));
  if (!notice) return {std::unexpected(notice.error())};
  // The controls show the connection; the text says what the session will not do.
  if (!notice->empty()) return {std::move(*notice), true};
  return {std::string(connectedText), true};
}

// An action's last update: its text, or its error shown with the way out when there is one.
void finish(Assistant& s, busyGuard held, const Result<std::string>& done, bool clearToken = false) {
  s.finishUpdate(std::move(held), done ? *done : done.error().Message(),
                 {.connected = s.controller().Connected(), .show = !done, .clearToken = clearToken});
  if (!done) s.explain(done.error());
}

// Whether an automatic connect was cut short for the user's action.
bool gaveWay(const Result<std::string>& connected) {
  return !connected && connected.error().Code() == app::codeGaveWay;
}

// The update that ends an automatic connect, at the start or after waiting for the network. It
// hides the window, unless the line lacks the saved model: that notice needs the user. Else the
// text says what the session will not do, when the connect found that.
void finishAutoConnect(Assistant& s, busyGuard held, const Result<std::string>& connected) {
  if (!connected) {
    finish(s, std::move(held), connected);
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
    case actionSetAsideBackup:
      return {setAsideBackup(app::Paths{s.assistantDir(), s.codexHome()}.Config())};
    case actionTokenPage:
    case actionDashboard:
      return {openPage(a)};
    default:
      return {std::string("准备就绪。")};
  }
}

// The connect at launch. The controls stay the user's meanwhile: a click cuts it short (`call`
// ends) and runs once it has let go, without a word of its own.
void runAutoConnect(Assistant& s, const common::Context::Ptr& call, busyGuard held) {
  if (s.quitting()) return;
  s.macUpdate(common::wording::working, {.connected = s.controller().Connected()});
  const auto connected = s.autoConnect(call);
  if (gaveWay(connected)) return;
  // A network that is not up yet (a start before Wi-Fi has joined) is waited for quietly.
  if (!connected && waitsForNetwork(connected.error()) && s.retryAutoConnect()) {
    s.finishUpdate(std::move(held), waitingText, {.waiting = true});
  } else {
    finishAutoConnect(s, std::move(held), connected);
  }
}

void runAction(Assistant& s, const action& a, busyGuard held) {
  held.wait();
  if (s.quitting()) return;
  const bool connectedAtStart = s.controller().Connected();
  s.macUpdate(common::wording::working, {.connected = connectedAtStart, .busy = true});
  const outcome o = handle(s, a, connectedAtStart);
  finish(s, std::move(held), o.text, o.connected);
}

}  // namespace

platform::ErrandAnswer Assistant::errand(const std::string& words) {
  std::vector<std::string> w;
  for (std::size_t at = 0; at < words.size();) {
    const auto end = std::min(words.find(' ', at), words.size());
    if (end > at) w.emplace_back(words.substr(at, end - at));
    at = end + 1;
  }
  const auto option = [&w](std::string_view name) -> std::optional<std::string> {
    const auto it = std::ranges::find(w, name);
    if (it == w.end() || it + 1 == w.end()) return std::nullopt;
    return *(it + 1);
  };
  if (w.empty() || smoke_ || quitting()) return {1, std::string(app::errQuitting)};
  auto held = holdBusy();
  if (!held) return {1, "连接助手正在处理另一项操作，请稍后再试。"};
  held.wait();
  const bool connectedAtStart = controller_->Connected();
  macUpdate(common::wording::working, {.connected = connectedAtStart, .busy = true});

  Result<std::string> done = std::string();
  if (w[0] == "restore") {
    const auto named = std::ranges::find_if(
        resolutions, [&w](codex::Resolution r) { return std::ranges::find(w, wayOut(r).option) != w.end(); });
    if (named == resolutions.end()) {
      done = shell::restore(*this);
    } else {
      const auto way = *named;
      const auto kept = resolve(way);
      done = kept ? std::string(resolvedText(way)) + (kept->empty() ? "" : "\n" + keptText(*kept))
                  : Result<std::string>(std::unexpected(kept.error()));
    }
  } else if (w[0] == "disconnect") {
    controller_->Disconnect();
    done = std::string(connectedAtStart ? disconnectedText : "中转没有运行，已是断开状态。");
  } else if (w[0] == "connect") {
    const auto saved = controller_->Settings();
    const common::Line* line = option("--line") ? common::LineCalled(*option("--line")) : &saved.Line();
    const auto token = tokenOrSaved("");
    done = !line    ? common::Fail(std::string(relay::errLine))
           : !token ? Result<std::string>(std::unexpected(token.error()))
                    : connect(*token, line->endpoint, option("--model").value_or(saved.Model), keeping(""));
    if (done && done->empty()) done = std::string(connectedText);
  }
  finish(*this, std::move(held), done);
  if (done) return {0, *done};
  std::string text = done.error().Message();
  for (const auto& line : wayOutLines(done.error(), controller_->Configuration())) text += "\n" + line;
  return {1, text};
}

std::pair<busyGuard, common::Context::Ptr> Assistant::holdForAutomatic() {
  auto [call, cut] = common::Context::WithCancel(root_);
  return {busy_.tryLock(holder::automatic, cut), call};
}

bool Assistant::retryAutoConnect() {
  if (retrying_.exchange(true)) return true;
  retrier_ = std::jthread();  // tries that ended before
  auto tries = common::NewThread<std::jthread>([this] {
    bool needless = false;
    // The last try's hold on the busy lock; its update releases it.
    busyGuard last;
    const auto outcome = retryConnect(root_, pauses_, [this, &needless, &last]() -> std::optional<Result<std::string>> {
      auto [held, call] = holdForAutomatic();
      if (!held) return std::nullopt;
      if (!controller_->Settings().AutoConnect || controller_->Connected()) {
        needless = true;
        return Result<std::string>{};
      }
      auto r = autoConnect(call);
      // A try that gave way to the user's action skips its turn.
      if (gaveWay(r)) return std::nullopt;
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
  std::move_only_function<void()> run;
  if (code == actionAutoConnect) {
    // Once a run: the window's start sends it, and the shell may have sent it already, beside
    // the window's construction. It reads the saved line, model and token itself.
    if (launched_.exchange(true) || !controller_->Settings().AutoConnect) return;
    auto [held, call] = holdForAutomatic();
    if (!held) return;
    run = [this, call, held = std::move(held)]() mutable { runAutoConnect(*this, call, std::move(held)); };
  } else {
    auto held = holdBusy();
    if (!held) return;
    run = [this, a = action{code, std::string(token), &line, std::string(model), std::string(folder)},
           held = std::move(held)]() mutable { runAction(*this, a, std::move(held)); };
  }
  // A task that cannot be posted lets go of the lock as it goes.
  if (!tasks_.Post(std::move(run))) {
    macUpdate(common::errNoThread, {.connected = controller_->Connected(), .show = true});
  }
}

}  // namespace shell
