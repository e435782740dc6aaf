#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace common {
class CurlMulti;
}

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

// What one GET on the line brought back.
struct Answer {
  long status = 0;     // 0 when no answer came: the exchange failed, or the context ended first
  std::string body;    // up to the cap for its status
  bool whole = false;  // the transfer ended cleanly with the body within that cap
};
// One GET of `url` with `token` as the bearer and no other header of ours, as the model check
// makes it: on a fresh transport of its own, redirects not followed, within the deadline of
// `ctx` (which must carry one). The body is kept up to `okCap` bytes for status 200 and
// `otherCap` otherwise; a longer one stops the transfer. `stages`, when given, is filled in.
// With a `pool`, the connection is taken from it and left there for the next GET instead.
Answer Ask(const common::Context::Ptr& ctx, std::string_view url, std::string_view token, std::size_t okCap,
           std::size_t otherCap, Stages* stages = nullptr, common::CurlMulti* pool = nullptr);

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
