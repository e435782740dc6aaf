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

}  // namespace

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
