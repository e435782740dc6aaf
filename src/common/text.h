#pragma once

#include <algorithm>
#include <string_view>

namespace common {

// Whether `a` and `b` are the same text without regard to ASCII letter case.
inline bool EqualFold(std::string_view a, std::string_view b) {
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return std::ranges::equal(a, b, [&](unsigned char x, unsigned char y) { return lower(x) == lower(y); });
}

}  // namespace common
