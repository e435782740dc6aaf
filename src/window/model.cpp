/*
 * Turns status updates and clicks into calls on a Surface, in a fixed order. apply() stores the
 * connected and busy flags that click() later checks, and open() sets the flag that makes apply()
 * ignore a hide. Nothing here resets that last flag, so one open counts for the model's whole
 * life.
 */
#include "window/model.h"

#include "window/bridge.h"

namespace window {

std::string tokenPlaceholder(std::string_view tokenPrefix) {
  std::string text = "粘贴 ";
  text += tokenPrefix;
  text += "…；已保存时可留空";
  return text;
}

bool followsBusy(const Control& control) {
  return control.kind == Kind::button && control.code != actionQuit;
}

// Connected and idle: launch on, fields locked. Disconnected and idle: the reverse. Busy turns all
// four enabled states off.
Look lookFor(bool connected, bool busy) {
  return {
      .buttonsEnabled = !busy,
      .launchEnabled = !busy && connected,
      .toggleEnabled = !busy,
      .fieldsEnabled = !busy && !connected,
      .connectTitle = connected ? "断开连接" : connectTitle,
      .toggleTitle = connected ? "断开连接" : "连接",
      .trayTitle = connected ? "ORV ●" : "ORV ○",
      .trayTooltip = connected ? "Orvane · 已连接" : "Orvane · 未连接",
  };
}

void Model::apply(Surface& surface, const Update& update) {
  surface.setStatus(update.text);
  connected_ = update.connected;
  busy_ = update.busy;
  Look look = lookFor(connected_, busy_);
  if (update.waiting) look.trayTooltip = waitingTooltip;
  surface.applyLook(look);
  if (update.clearToken) surface.clearToken();
  if (update.show) surface.show();
  if (update.hide && !opened_) surface.hide();
}

void Model::open(Surface& surface) {
  opened_ = true;
  surface.show();
}

void Model::click(Surface& surface, std::int32_t code) {
  if (code == actionShowWindow) {
    open(surface);
    return;
  }
  // Menu items that stay enabled while busy, such as the dashboard's, are stopped here.
  if (busy_ && code != actionQuit) return;
  std::string folder;
  if (code == actionLaunch) {
    // Shown without setting opened_, so a later hide still takes the window away.
    surface.show();
    auto chosen = surface.chooseFolder();
    if (!chosen) return;
    folder = std::move(*chosen);
  }
  if (code == actionRestore && !surface.confirmRestore()) return;
  surface.send(code, folder);
}

}  // namespace window
