#pragma once

#include <chrono>
#include <optional>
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
// How far a check's connection got: the time from its start to the end of each stage it
// reached (through a proxy, the TCP stage is the proxy's). curl times the TCP stage only once
// TLS is done too, so a connection that stalls in TLS has `connected` without a TCP time.
struct Stages {
  std::optional<std::chrono::milliseconds> dns, tcp, tls, answer;
  bool connected = false;
};
// Check without the line test; `stages`, when given, is filled in whatever the outcome.
common::Result<std::vector<std::string>> CheckAt(const common::Context::Ptr& ctx, std::string_view endpoint,
                                               std::string_view token, Stages* stages = nullptr);

// The "gpt-" identifiers of a model list {"data":[{"id":..},..]}, in list order; nothing when it
// does not decode.
std::optional<std::vector<std::string>> ModelIds(std::string_view text);

// What to do about a model that the line's list `offered` lacks, for every door Codex is used
// through: the models the line offers (the first few, with the count) and how to pick one in the
// terminal's Codex and in the IDE extension. Names are shown escaped.
std::string PickAnotherModel(const std::vector<std::string>& offered);

extern const std::string_view errLine;
extern const std::string_view errNoModels;

}  // namespace relay
