// `orvane-assistant status`: the connection at a glance, read beside a running instance.
#include <algorithm>

#include "codex/config.h"
#include "common/lines.h"
#include "common/text.h"
#include "common/thread.h"
#include "doctor/doctor.h"
#include "doctor/relay_probe.h"
#include "relay/check.h"
#include "relay/server.h"
#include "shell/commands.h"
#include "shell/shell.h"
#include "usage/balance.h"

namespace shell {

// 0 when connected, 1 otherwise.
int statusCommand(const arguments&) {
  const auto state = lookOn();
  if (!state) return 1;
  const auto& settings = state->settings;
  // Asked while the rest is looked at; it waits a few seconds at most.
  common::Later<common::Result<std::optional<usage::Balance>>> balance(
      [&] { return balanceNow(common::Context::Background(), state->dirs.assistant, settings.Line()); });
  const auto verified = state->config.Verify();
  const auto relayState = doctor::ProbeRelay(common::Context::Background(), settings.LocalKey);
  const bool connected = verified && relayState == doctor::RelayState::ours;
  say(std::string("连接：") + (connected ? "已连接" : "未连接"));
  const common::Line& chosen = settings.Line();
  say("线路：" + std::string(chosen.name));
  if (const common::Line* used = lineInUse(state->dirs.assistant, chosen)) {
    say("线路使用：" + doctor::LineInUse(*used, chosen).why);
  }
  if (const auto line = usage::BalanceLine(balance.get())) say(*line);
  // The settings file and the environment are not ours alone: what they hold is shown, never obeyed.
  // Codex's own pick may be one the line lacks: the relay serves all the same, and this says so.
  const auto offered = connected ? doctor::OfferedModels(common::Context::Background(), settings.LocalKey) : std::nullopt;
  const bool unlisted = offered && std::ranges::find(*offered, settings.Model) == offered->end();
  say("模型：" + common::Escaped(settings.Model) + (unlisted ? "（当前线路未提供该模型）" : ""));
  if (unlisted) say("  " + relay::PickAnotherModel(*offered));
  say("Codex 配置目录：" + common::Escaped(state->codexHome));
  const std::string config = verified ? "已指向连接助手并通过校验"
                             : verified.error().Code() == codex::codeFirstConnect ? std::string(doctor::notConfigured)
                                                                                      : verified.error().Message();
  say("config.toml：" + config);
  if (!verified) {
    for (const auto& line : wayOutLines(verified.error(), state->config)) say(line);
  }
  say("中转 " + std::string(relay::ListenAddress) + "：" + doctor::RelayStateText(relayState));
  say(std::string("自动连接：") + (settings.AutoConnect ? "开" : "关"));
  return connected ? 0 : 1;
}

}  // namespace shell
