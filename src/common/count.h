#pragma once

// Counts as the user reads them, in one grouping everywhere (the command line and the window):
// digits below 10,000, then 万 and 亿 with one decimal ("9999", "1.2万", "3.4亿").

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

namespace detail {
// `n` in `unit`s with one decimal, without a trailing ".0".
inline std::string scaled(std::uint64_t n, std::uint64_t unit, std::string_view name) {
  const std::uint64_t tenths = (n * 10 + unit / 2) / unit;
  std::string out = std::to_string(tenths / 10);
  if (tenths % 10 != 0) out += "." + std::to_string(tenths % 10);
  return out + std::string(name);
}
}  // namespace detail

inline std::string Count(std::uint64_t n) {
  constexpr std::uint64_t wan = 10'000, yi = 100'000'000;
  if (n < wan) return std::to_string(n);
  // What would round to "10000万" is shown as 亿.
  if ((n * 10 + wan / 2) / wan < wan * 10) return detail::scaled(n, wan, "万");
  return detail::scaled(n, yi, "亿");
}

// `part` as a share of `whole`, as "37%"; "—" when the whole is nothing.
inline std::string Share(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "—";
  return std::to_string((part * 100 + whole / 2) / whole) + "%";
}

}  // namespace common
