#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Strict: only the standard alphabet, padding required; nothing else (not even white space).
std::optional<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet without padding.
std::string Base64URLEncode(std::string_view bytes);

}  // namespace common
