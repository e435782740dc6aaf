/*
 * Writes JSON values onto the end of a string and reads a JSON object into a caller's fields. On
 * the way out, text and base64 byte strings both go through appendString, which does the escaping.
 * On the way in, fill parses the whole text and matches members to slots by name, while the
 * setField overloads check a value's JSON type before they store it. Bad syntax and a refused
 * value end in the same fixed error.
 */
#include "common/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

#include "common/base64.h"
#include "common/json_document.h"
#include "common/text.h"

namespace common::json {
namespace {

using Document = nlohmann::ordered_json;

const Error& malformed() {
  static const Error e("JSON 内容格式有误。");
  return e;
}

// Appends one UTF-8 sequence starting at text[i] and returns its length, or 0 if it is not
// valid UTF-8 (then the caller writes U+FFFD, so the output stays readable JSON).
size_t validUTF8(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  // C0 and C1 could only start overlong forms and F5 upward lies beyond Unicode, so they get 0, as
  // do stray continuation bytes. E2 gives 3, and the sequence must then fit in what is left.
  size_t len = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  }
  // For these four lead bytes the second byte decides: ED A0 would begin U+D800, and F4 90 would
  // begin U+110000.
  const auto c1 = static_cast<unsigned char>(text[i + 1]);
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 >= 0x90)) {
    return 0;  // overlong forms, surrogates, beyond U+10FFFF
  }
  return len;
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t len = validUTF8(text, i);
      if (len == 0) {
        out += "\\ufffd";
        // Only one byte is skipped, so the scan resumes at the next possible start: E2 80 followed
        // by a quote gives two replacement escapes and then the escaped quote.
        ++i;
        continue;
      }
      const auto seq = text.substr(i, len);
      // U+2028 and U+2029 end lines in JavaScript; keep them escaped like the other separators.
      if (seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9") {
        out += seq[2] == '\xA8' ? "\\u2028" : "\\u2029";
      } else {
        out += seq;
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void appendValue(std::string& out, const std::string& text) { appendString(out, text); }
void appendValue(std::string& out, bool value) { out += value ? "true" : "false"; }
void appendValue(std::string& out, const Bytes& bytes) {
  // Present but empty bytes still become a JSON string, so they stay distinct from absent ones.
  if (bytes) {
    appendString(out, Base64Encode(*bytes));
  } else {
    out += "null";
  }
}

// A null leaves text and booleans as they were and makes a byte string absent.
bool setField(std::string* field, const void* value) {
  // The pointer must be to a Document, the type fill parses into, since the cast checks nothing.
  const auto& v = *static_cast<const Document*>(value);
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  *field = v.get_ref<const std::string&>();
  return true;
}

bool setField(bool* field, const void* value) {
  const auto& v = *static_cast<const Document*>(value);
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  *field = v.get<bool>();
  return true;
}

bool setField(Bytes* field, const void* value) {
  const auto& v = *static_cast<const Document*>(value);
  if (v.is_null()) {
    field->reset();
    return true;
  }
  if (!v.is_string()) return false;
  auto decoded = Base64Decode(v.get_ref<const std::string&>());
  // Text that does not decode is refused like a wrong type, and the field keeps its old value.
  if (!decoded) return false;
  *field = std::move(*decoded);
  return true;
}

// Fields are set as members are met, in the document's order. A refused member stops the loop with
// earlier fields already changed, and fields without a member keep their values.
Result<> fill(std::string_view text, Slot* slots, std::size_t count) {
  const auto doc = Parse<Document>(text);
  if (doc.is_discarded()) return std::unexpected(malformed());
  if (doc.is_null()) return {};  // a JSON null fills nothing
  if (!doc.is_object()) return std::unexpected(malformed());
  const auto end = slots + count;
  for (const auto& [name, value] : doc.items()) {
    // An exact name is tried first and EqualFold only when that finds nothing, so with slots "id"
    // and "ID" the member "ID" reaches the second.
    Slot* slot = std::find_if(slots, end, [&](const Slot& s) { return s.name == name; });
    if (slot == end) slot = std::find_if(slots, end, [&](const Slot& s) { return EqualFold(s.name, name); });
    // Members without a slot are skipped and not treated as errors.
    if (slot == end) continue;
    if (!slot->set(slot->field, &value)) return std::unexpected(malformed());
  }
  return {};
}

}  // namespace common::json
