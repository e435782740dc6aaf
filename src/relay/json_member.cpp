/*
 * Looks members up in parsed JSON, where an exact name wins and the keys are walked for a
 * case-insensitive match only when it is missing.
 */
#include "relay/json_member.h"

#include "common/text.h"

namespace relay {

const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (const auto it = object.find(name); it != object.end()) return &*it;
  for (const auto& [key, value] : object.items()) {
    if (common::EqualFold(key, name)) {
      return &value;
    }
  }
  return nullptr;
}

bool readString(const nlohmann::json& object, std::string_view name, std::string& out) {
  const auto* v = member(object, name);
  // Null counts as absent; `out` is then not touched.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace relay
