/*
 * Turns a parsed document into text by walking its tree and appending to one string. Each table
 * writes its plain pairs first and then recurses into its sub-tables, passing down the dotted path
 * for their headers. Values on the right of a pair take a second recursion, which picks the form
 * by node type and keeps nested arrays and tables inline.
 */
#include "codex/layout.h"

#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

namespace codex {
namespace {

// Takes an unsigned char so that UTF-8 bytes from 0x80 up are not negative and pass through
// unescaped.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

void appendEscaped(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (isControl(c)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u00%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void appendKey(std::string& out, std::string_view key) {
  if (key.empty()) {
    // TOML has no bare form for an empty key, so it needs quotes.
    out += "''";
    return;
  }
  // One scan settles the lightest form that works: model stays bare, a.b becomes 'a.b' because a
  // bare dot would split the key, and it's needs double quotes.
  bool bare = true;
  bool literal = true;
  for (unsigned char c : key) {
    bare = bare && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-');
    literal = literal && c != '\'' && !isControl(c);
  }
  if (bare) {
    out += key;
  } else if (literal) {
    out += '\'';
    out += key;
    out += '\'';
  } else {
    appendEscaped(out, key);
  }
}

void appendText(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    // A single-quoted string has no escapes, so a quote or control character in the text forces
    // the double-quoted form; a tab is allowed as it is. Backslashes then need no doubling: C:\dir
    // is written 'C:\dir'.
    if (c == '\'' || (isControl(c) && c != '\t')) {
      appendEscaped(out, text);
      return;
    }
  }
  out += '\'';
  out += text;
  out += '\'';
}

void appendFloat(std::string& out, double v) {
  // NaN is the one value unequal to itself.
  if (v != v) {
    out += "nan";
    return;
  }
  if (v == std::numeric_limits<double>::infinity()) {
    out += "inf";
    return;
  }
  if (v == -std::numeric_limits<double>::infinity()) {
    out += "-inf";
    return;
  }
  // The shortest digits that read back exactly, then laid out as a plain decimal without an
  // exponent (1e22 is "10000000000000000000000.0", 1.5e-7 is "0.00000015").
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  std::string_view text(buf, static_cast<size_t>(end - buf));
  const auto e = text.find('e');
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a plus is skipped along with the e.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  std::string digits;
  for (char c : text.substr(0, e)) {
    // The sign goes straight to out, which keeps digits free of it and the point position right;
    // negative zero keeps its sign this way too.
    if (c == '-') out += '-';
    if (c >= '0' && c <= '9') digits += c;
  }
  // digits = d0 d1 d2 ... with the decimal point after d0, moved by the exponent.
  const int point = 1 + exponent;
  std::string plain;
  if (point <= 0) {
    // 2.5e-3 has digits 25 and point -2, giving 0.0025.
    plain = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 3e2 has digits 3 and point 3, so two zeros follow: 300.0. Without the .0 it would read back
    // as an integer.
    plain = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // 1.25e1 has digits 125 and point 2, giving 12.5.
    plain = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  // toml++, which reads the file at the next operation, refuses number literals longer than
  // this (its look-ahead holds 128 characters, less two); beyond it (|v| >= ~1e125 or tiny
  // values) the exponent form keeps the file readable.
  constexpr size_t readableLength = 126;
  if (plain.size() + (v < 0) > readableLength) {
    // The sign is already in out, so the one at the start of text is skipped.
    out += text.substr(v < 0 ? 1 : 0);
  } else {
    out += plain;
  }
}

void appendFraction(std::string& out, uint32_t nanosecond) {
  // Must return here: for zero, the trimming below would leave a lone point.
  if (nanosecond == 0) return;
  char buf[16];
  // Padding to nine digits keeps the place value: 5000000 becomes .005000000, then .005 once
  // trimmed.
  std::snprintf(buf, sizeof buf, ".%09u", nanosecond);
  std::string_view digits(buf);
  while (digits.back() == '0') digits.remove_suffix(1);
  out += digits;
}

void appendDate(std::string& out, const toml::date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", unsigned{d.year}, unsigned{d.month}, unsigned{d.day});
  out += buf;
}

void appendTime(std::string& out, const toml::time& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second});
  out += buf;
  appendFraction(out, t.nanosecond);
}

void appendDateTime(std::string& out, const toml::date_time& dt) {
  appendDate(out, dt.date);
  out += 'T';
  appendTime(out, dt.time);
  // Without an offset this is a local date-time, which carries no suffix.
  if (!dt.offset) return;
  const int minutes = dt.offset->minutes;
  if (minutes == 0) {
    out += 'Z';
    return;
  }
  char buf[16];
  // The sign is split off so that division and remainder are both non-negative: -90 gives -01:30.
  const int magnitude = minutes < 0 ? -minutes : minutes;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  out += buf;
}

// Sub-tables get headers of their own: tables, and arrays whose (one or more) elements are all
// tables. Everything else is a plain pair.
bool isArrayOfTables(const toml::node& node) {
  const auto* array = node.as_array();
  // An empty array has no element to write a header for, so it has to stay a pair or its key would
  // be lost.
  return array && !array->empty() && array->is_array_of_tables();
}
bool isSubTable(const toml::node& node) { return node.is_table() || isArrayOfTables(node); }

void appendInline(std::string& out, const toml::node& node);

// Reached for tables inside arrays that are written inline; their own sub-tables stay inline as
// well, since no header could address them there.
void appendInlineTable(std::string& out, const toml::table& table) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : table) {
    if (!first) out += ", ";
    first = false;
    appendKey(out, key.str());
    out += " = ";
    appendInline(out, value);
  }
  out += '}';
}

void appendInline(std::string& out, const toml::node& node) {
  node.visit([&](const auto& v) {
    using T = std::remove_cvref_t<decltype(v)>;
    if constexpr (std::is_same_v<T, toml::table>) {
      appendInlineTable(out, v);
    } else if constexpr (std::is_same_v<T, toml::array>) {
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ", ";
        first = false;
        appendInline(out, element);
      }
      out += ']';
    } else if constexpr (std::is_same_v<T, toml::value<std::string>>) {
      appendText(out, v.get());
    } else if constexpr (std::is_same_v<T, toml::value<int64_t>>) {
      out += std::to_string(v.get());
    } else if constexpr (std::is_same_v<T, toml::value<double>>) {
      appendFloat(out, v.get());
    } else if constexpr (std::is_same_v<T, toml::value<bool>>) {
      out += v.get() ? "true" : "false";
    } else if constexpr (std::is_same_v<T, toml::value<toml::date>>) {
      appendDate(out, v.get());
    } else if constexpr (std::is_same_v<T, toml::value<toml::time>>) {
      appendTime(out, v.get());
    } else {
      appendDateTime(out, v.get());
    }
  });
}

// The caller has already written this table's header; path is that header's text with its keys
// quoted, empty for the root.
void appendTable(std::string& out, const toml::table& table, const std::string& path) {
  bool wrotePair = false;
  for (const auto& [key, value] : table) {  // toml::table keeps its keys in byte order
    // Sub-tables wait for the second pass: a pair written after a header would be read as part of
    // that header's table.
    if (isSubTable(value)) continue;
    appendKey(out, key.str());
    out += " = ";
    appendInline(out, value);
    out += '\n';
    wrotePair = true;
  }
  // Tells whether something stands above the next header within this table. A document without
  // top-level pairs thus starts with no empty line, and [a] holding only b is followed directly by
  // [a.b].
  bool blank = wrotePair;
  for (const auto& [key, value] : table) {
    if (!isSubTable(value)) continue;
    std::string child = path;
    if (!child.empty()) child += '.';
    // Each key is quoted on its own before joining, so key x.y under a gives a.'x.y'.
    appendKey(child, key.str());
    if (const auto* sub = value.as_table()) {
      if (blank) out += '\n';
      // Written even when the table is empty, which keeps the table in the file.
      out += '[' + child + "]\n";
      appendTable(out, *sub, child);
    } else {
      for (const auto& element : *value.as_array()) {
        if (blank) out += '\n';
        out += "[[" + child + "]]\n";
        // An element is finished, sub-tables included, before the next header, because headers
        // below [[child]] belong to its latest element.
        appendTable(out, *element.as_table(), child);
        blank = true;
      }
    }
    blank = true;
  }
}

}  // namespace

// An empty document gives an empty string; otherwise the text ends with a line feed.
std::string encode(const toml::table& document) {
  std::string out;
  appendTable(out, document, "");
  return out;
}

}  // namespace codex
