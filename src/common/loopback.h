#pragma once

#include <string_view>

namespace common {

// This machine's loopback names as a NO_PROXY list: Codex and the terminals the assistant opens
// reach the relay by them, never through a proxy.
inline constexpr std::string_view LoopbackHosts = "127.0.0.1,localhost,::1";

}  // namespace common
