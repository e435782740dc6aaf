#pragma once

// What answers on the relay's fixed port, and what the line offers through it, asked over
// loopback: the connection check and `status` read the same verdicts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"

namespace doctor {

// Who answers on the relay's port, asked with the local key on a route only the relay answers
// itself (nothing reaches the line).
enum class RelayState { ours, otherKey, foreign, absent };
RelayState ProbeRelay(const common::Context::Ptr& ctx, const std::string& localKey);
// The state in a few words.
std::string RelayStateText(RelayState state);
// The line's model list, asked through the running relay with the local key; nothing when the
// relay or the line gave no list.
std::optional<std::vector<std::string>> OfferedModels(const common::Context::Ptr& ctx, const std::string& localKey);

}  // namespace doctor
