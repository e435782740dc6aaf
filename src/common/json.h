#pragma once

// The compact JSON form of the assistant's record files.
//
// A record declares its members once, in a static function `Fields()` that returns a tuple of
// common::Member values; Marshal and Unmarshal both walk that declaration:
//
//   struct Settings {
//     std::string Endpoint;
//     bool AutoConnect = false;
//     static constexpr auto Fields() {
//       return std::tuple{common::Member("endpoint", &Settings::Endpoint),
//                         common::Member("auto_connect", &Settings::AutoConnect)};
//     }
//   };
//
// Field types: std::string (text), bool, and common::Bytes (a byte string, written as standard
// Base64 with padding, or null when absent).

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "common/error.h"

namespace common {

using Bytes = std::optional<std::string>;

template <class Record, class T>
struct Member {
  constexpr Member(std::string_view n, T Record::*f) : name(n), field(f) {}
  std::string_view name;
  T Record::*field;
};

namespace json {

// The writer's pieces: each appends one value in the compact form.
void appendString(std::string& out, std::string_view text);
void appendValue(std::string& out, const std::string& text);
void appendValue(std::string& out, bool value);
void appendValue(std::string& out, const Bytes& bytes);

// The reader's side: a parsed top-level object, walked member by member in document order.
class Object;
struct Slot {
  std::string_view name;
  // Sets the field from the member's value; false for a value of the wrong type.
  bool (*set)(void* field, const void* value);
  void* field;
};
bool setField(std::string* field, const void* value);
bool setField(bool* field, const void* value);
bool setField(Bytes* field, const void* value);
template <class T>
bool setThunk(void* field, const void* value) {
  return setField(static_cast<T*>(field), value);
}
Result<> fill(std::string_view text, Slot* slots, std::size_t count);

}  // namespace json

// The compact JSON text of `record`: members in declaration order, no white space, no trailing
// newline; "<", ">" and "&" escaped as \u003c, \u003e, \u0026; other text as UTF-8.
template <class Record>
std::string Marshal(const Record& record) {
  std::string out = "{";
  bool first = true;
  std::apply(
      [&](const auto&... m) {
        ((out += first ? "" : ",", first = false, json::appendString(out, m.name), out += ':',
          json::appendValue(out, record.*(m.field))),
         ...);
      },
      Record::Fields());
  out += '}';
  return out;
}

// Fills `record` from `text`. Member names match without regard to ASCII case, an exact match
// preferred; unknown members are ignored; missing members leave their fields as they were.
// A wrong value type, malformed text or anything after the object fails; the record may then
// be partly filled.
template <class Record>
Result<> Unmarshal(std::string_view text, Record& record) {
  return std::apply(
      [&](const auto&... m) {
        json::Slot slots[] = {
            json::Slot{m.name, &json::setThunk<std::remove_cvref_t<decltype(record.*(m.field))>>,
                       &(record.*(m.field))}...};
        return json::fill(text, slots, sizeof...(m));
      },
      Record::Fields());
}

}  // namespace common
