#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace shell {

// The pauses between the tries of an automatic connect that failed for a network reason: the
// first, doubled after each try, up to the longest. A test passes a shorter first pause.
struct backoff {
  std::chrono::milliseconds first{2'000};
  std::chrono::milliseconds longest{60'000};
};

// What the status line (and a serving terminal) says meanwhile.
inline constexpr std::string_view waitingText = "网络暂时不通，网络恢复后连接助手会自动连接。";

// Whether a connect failed because the line could not be reached (the network problem), which
// passes by itself once the network is back. A refusal (the token, the model) needs the user.
bool waitsForNetwork(const common::Error& e);

// The code of `serve`'s refusal to start while automatic connecting is off.
inline constexpr std::string_view codeAutoConnectOff = "auto_connect_off";
// Whether a connect failed for a reason that no later try can get past before the user acts:
// the line refused the token, no token is saved, automatic connecting is off, another program
// changed Codex's configuration, a file of the assistant's is damaged.
bool waitsForUser(const common::Error& e);
// The exit status of `serve` after such a failure (sysexits' EX_CONFIG), which the user unit
// names in RestartPreventExitStatus= so that it does not start again into the same refusal.
inline constexpr int exitWaitsForUser = 78;

// Calls `attempt` after each pause while it fails for a network reason; an attempt that gives
// nothing skipped its turn (the next comes after the same pause). The system's word that the
// network changed cuts the pause to the first one. The first other outcome ends the tries;
// nothing once `root` has ended. On the calling thread, which it blocks meanwhile.
std::optional<common::Result<std::string>> retryConnect(
    const common::Context::Ptr& root, const backoff& pauses,
    const std::function<std::optional<common::Result<std::string>>()>& attempt);

}  // namespace shell
