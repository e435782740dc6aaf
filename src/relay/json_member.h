#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace relay {

// The member `name` of an object, matched exactly or else without regard to ASCII case, the way
// the service's bodies are read. Null when absent.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name);

// Reads the string member `name` into `out`: absent or null leaves it empty; another type fails.
bool readString(const nlohmann::json& object, std::string_view name, std::string& out);

}  // namespace relay
