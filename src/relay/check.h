#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace relay {

// Whether `endpoint` is, byte for byte, one of the two line base URLs.
bool ValidEndpoint(std::string_view endpoint);

// Asks the line for its model list with `token` and returns the identifiers starting "gpt-", in
// list order. Fails with the line message, a Problem (network or from the answer's status), or
// the message for a list without such models. Blocks at most 15 s.
common::Result<std::vector<std::string>> Check(const common::Context::Ptr& ctx, std::string_view endpoint,
                                               std::string_view token);
// Check without the line test.
common::Result<std::vector<std::string>> check(const common::Context::Ptr& ctx, std::string_view endpoint,
                                               std::string_view token);

extern const std::string_view errLine;
extern const std::string_view errNoModels;

}  // namespace relay
