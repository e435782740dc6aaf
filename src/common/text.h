#pragma once

#include <algorithm>
#include <cstddef>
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

// `text` without Unicode white space at either end.
std::string_view TrimSpace(std::string_view text);

// The columns `text` takes on a terminal: two for an East Asian wide character (Chinese among
// them), one for any other character or stray byte.
std::size_t DisplayWidth(std::string_view text);

// The length of the UTF-8 sequence that starts with the byte `lead`; 0 when no sequence starts so.
constexpr std::size_t Utf8Length(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
}

// Whether the whole UTF-8 sequence `c` is a control: C0, DEL, C1, or one of the bidirectional
// embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069), which can make a
// line read backwards.
constexpr bool IsControl(std::string_view c) {
  const auto at = [c](std::size_t i) { return static_cast<unsigned char>(c[i]); };
  if (c.size() == 1) return at(0) < 0x20 || at(0) == 0x7F;
  if (c.size() == 2) return at(0) == 0xC2 && at(1) < 0xA0;
  return c.size() == 3 && at(0) == 0xE2 &&
         ((at(1) == 0x80 && at(2) >= 0xAA && at(2) <= 0xAE) || (at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9));
}

// `text` made safe to print on a terminal: controls (IsControl) and bytes that are not UTF-8
// become "\xNN" (their bytes), so nothing a file or the line wrote can move the cursor, retitle
// the window, turn a line around or fake a line of ours. Any other character, Chinese included,
// stays as it is.
inline std::string Escaped(std::string_view text) {
  constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto hex = [&](std::string_view bytes) {
    for (const unsigned char b : bytes) ((out += "\\x") += digits[b >> 4]) += digits[b & 15];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = Utf8Length(c);
    bool whole = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (!whole || IsControl(text.substr(i, len))) {
      hex(text.substr(i, whole ? len : 1));
      i += whole ? len : 1;
      continue;
    }
    out += text.substr(i, len);
    i += len;
  }
  return out;
}

}  // namespace common
