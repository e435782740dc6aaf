// Every user action arrives here: quick decisions on the main thread, the work on the shell's
// worker, one action at a time under the busy lock.
#include <string>

#include "common/lines.h"
#include "common/thread.h"
#include "installer/installer.h"
#include "platform/launch.h"
#include "shell/bridge.h"
#include "shell/shell.h"

namespace shell {
namespace {

using common::Result;

struct action {
  std::int32_t code;
  std::string token;
  std::string endpoint;
  std::string model;
  std::string folder;
};

struct outcome {
  Result<std::string> text;  // the success text, or the error
  bool connected = false;    // the connect handler made a connection
};

outcome connectOrDisconnect(Assistant& s, const action& a, bool connectedAtStart) {
  auto& c = s.controller();
  if (a.code == actionConnect && connectedAtStart) {
    c.Disconnect();
    return {std::string("已断开，点击连接可继续使用。")};
  }
  const auto token = tokenOrSaved(app::trimSpace(a.token));
  if (!token) return {std::unexpected(token.error())};
  if (auto r = s.connect(*token, a.endpoint, a.model, keepToken); !r) return {std::unexpected(r.error())};
  return {std::string("已连接。选择项目并启动 Codex；已有会话请重启。"), true};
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
  return std::string("Codex 已在 Terminal 启动，请确认项目权限。");
}

Result<std::string> restore(Assistant& s) {
  if (auto r = s.restore(); !r) return std::unexpected(r.error());
  return std::string("原配置已恢复，请重启 Codex。自动连接已关闭。");
}

Result<std::string> resolve(Assistant& s, codex::Resolution way) {
  const auto kept = s.resolve(way);
  if (!kept) return std::unexpected(kept.error());
  return std::string(resolvedText(way));
}

Result<std::string> openPage(const action& a) {
  const std::string root(common::LineOr(a.endpoint).site);
  if (auto r = platform::OpenURL(a.code == actionTokenPage ? root + "/tokens" : root); !r) {
    return std::unexpected(r.error());
  }
  return std::string("已打开浏览器。");
}

outcome handle(Assistant& s, const action& a, bool connectedAtStart) {
  switch (a.code) {
    case actionAutoConnect:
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
    case actionTokenPage:
    case actionDashboard:
      return {openPage(a)};
    default:
      return {std::string("准备就绪。")};
  }
}

void runAction(Assistant& s, const action& a) {
  if (s.quitting()) {
    s.busy().unlock();
    return;
  }
  const bool connectedAtStart = s.controller().Connected();
  s.macUpdate("正在处理…", {.connected = connectedAtStart, .busy = true});
  const outcome o = handle(s, a, connectedAtStart);
  const bool failed = !o.text.has_value();
  s.finishUpdate(failed ? o.text.error().Message() : *o.text, {.connected = s.controller().Connected(),
                                                             .show = failed,
                                                             .hide = o.connected && a.code == actionAutoConnect,
                                                             .clearToken = o.connected});
  if (failed) s.explain(o.text.error());
}

}  // namespace

void Assistant::act(std::int32_t code, std::string_view token, std::string_view model, std::string_view folder,
                    std::int32_t lineIndex) {
  if (code == actionQuit) {
    macQuit();
    return;
  }
  if (smoke_) return;
  action a{code, std::string(token), "", std::string(model), std::string(folder)};
  if (code == actionAutoConnect) {
    const auto saved = controller_->Settings();
    if (!saved.AutoConnect) return;
    a.endpoint = saved.Endpoint;
    a.model = saved.Model;
  } else {
    a.endpoint = common::Lines()[lineIndex == 1 ? 1 : 0].endpoint;
  }
  if (!busy_.tryLock()) return;
  if (!tasks_.Post([this, a = std::move(a)] { runAction(*this, a); })) {
    macUpdate(common::errNoThread, {.connected = controller_->Connected(), .show = true});
    busy_.unlock();
  }
}

}  // namespace shell
