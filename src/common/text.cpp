#include "common/text.h"

namespace common {
namespace {

// The code point of the UTF-8 sequence that starts at text[i] (its length in `len`), or -1.
long decodeAt(std::string_view text, size_t i, size_t& len) {
  const auto c = static_cast<unsigned char>(text[i]);
  len = Utf8Length(c);
  if (len == 0 || i + len > text.size()) return -1;
  long cp = len == 1 ? c : c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

bool isSpace(long cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the UTF-8 sequence that ends at text[end - 1].
size_t lastSequence(std::string_view text, size_t end) {
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return end - start;
}

// East Asian wide and fullwidth characters: Han, kana, Hangul, CJK punctuation, fullwidth forms.
bool isWide(long cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
         (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
         (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0, len = 0; i < text.size(); i += len == 0 ? 1 : len) {
    width += isWide(decodeAt(text, i, len)) ? 2 : 1;
  }
  return width;
}

std::string_view TrimSpace(std::string_view text) {
  size_t len = 0;
  while (!text.empty() && isSpace(decodeAt(text, 0, len))) text.remove_prefix(len);
  while (!text.empty()) {
    const size_t last = lastSequence(text, text.size());
    if (!isSpace(decodeAt(text, text.size() - last, len)) || len != last) break;
    text.remove_suffix(last);
  }
  return text;
}

}  // namespace common
