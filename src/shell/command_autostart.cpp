// `orvane-assistant autostart on|off|status`: whether the assistant starts with the desktop
// session while Codex depends on it.
#include "platform/autostart.h"
#include "shell/commands.h"
#include "shell/shell.h"

namespace shell {

int autostartCommand(const arguments& args) {
  const auto state = lookOn();
  if (!state) return 1;
  const auto a = platform::AutostartFor(state->dirs.assistant);
  if (!a) {
    complain(a.error().Message());
    return 1;
  }
  const std::string& word = args.at("");
  if (word == "status") {
    const auto on = platform::AutostartOn(*a);
    if (!on) {
      complain(on.error().Message());
      return 1;
    }
    say(*on ? "自启动：开（连接后随桌面登录在后台启动）" : "自启动：关");
    return 0;
  }
  // Connected as the configuration says: the entry is needed now, whoever runs the relay.
  const bool connected = static_cast<bool>(state->config.Verify());
  if (auto r = platform::SetAutostart(*a, word == "on", connected); !r) {
    complain(r.error().Message());
    return 1;
  }
  say(word == "off" ? "自启动已关闭。" : connected ? "自启动已开启。" : "自启动已开启，下次连接后生效。");
  return 0;
}

}  // namespace shell
