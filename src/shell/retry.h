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

// Calls `attempt` after each pause while it fails for a network reason; an attempt that gives
// nothing skipped its turn (the next comes after the same pause). The system's word that the
// network changed cuts the pause to the first one. The first other outcome ends the tries;
// nothing once `root` has ended. On the calling thread, which it blocks meanwhile.
std::optional<common::Result<std::string>> retryConnect(
    const common::Context::Ptr& root, const backoff& pauses,
    const std::function<std::optional<common::Result<std::string>>()>& attempt);

}  // namespace shell
