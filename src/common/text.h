#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace common {

// `c` with an ASCII capital letter made small; every other byte stays as it is.
constexpr char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// `text` with every byte folded: texts that differ only in ASCII letter case fold to one key.
inline std::string FoldCase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return FoldCase(c); });
  return out;
}

// Whether `a` and `b` are the same text without regard to ASCII letter case.
inline bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return FoldCase(x) == FoldCase(y); });
}

// `text` without the bytes of `set` at either end.
constexpr std::string_view Trim(std::string_view text, std::string_view set = " \t") {
  const auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

}  // namespace common
