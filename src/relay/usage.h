#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// No turn comes near a trillion tokens: a count at or beyond this is the line's error, kept as
// unknown, so that it cannot wreck every sum over it.
inline constexpr std::uint64_t countLimit = std::uint64_t{1} << 40;

// The API's routes begin with it, at the relay as at the line; a usage record keeps a route
// without it.
inline constexpr std::string_view RoutePrefix = "/v1";

// What one exchange with the line cost, as the relay saw it pass: counts and times, never any
// content of the request or the answer.
struct Usage {
  // How the exchange ended: its answer named the turn's usage (completed), came through whole
  // without it (answered: a model list, a stream without a completed event), stopped before its
  // end (cut: the line, the CLI or a stopping relay), or became a problem (failed).
  enum class Outcome { completed, answered, cut, failed };

  struct Tokens {
    std::uint64_t input = 0;
    std::uint64_t cached = 0;  // of the input, served from the line's cache
    std::uint64_t output = 0;
    std::uint64_t reasoning = 0;  // of the output
    friend bool operator==(const Tokens&, const Tokens&) = default;
  };

  std::chrono::system_clock::time_point at;  // when the request was admitted
  std::string route;                         // "/responses", "/responses/compact" or "/models"
  std::string model;                         // the answer's, else the request's; empty when neither named one
  Outcome outcome = Outcome::cut;
  unsigned status = 0;     // what the CLI was answered; 0 when no status went out
  std::string problem;     // the problem's code when failed
  bool overBackup = false;  // it went over the backup line, the chosen one being unreachable
  std::uint64_t sent = 0;      // request body bytes taken from the CLI
  std::uint64_t received = 0;  // answer body bytes from the line
  std::optional<std::chrono::milliseconds> firstByte;  // from admission to the line's first answer byte
  std::chrono::milliseconds duration{};                // from admission to the end of the exchange
  std::optional<Tokens> tokens;                         // only from a completed event within the bound
};

// Told of every exchange that reached the line once it ends, on the relay's thread (or on the
// thread that stops the relay, for the exchanges the stop ends). It must return at once.
using Record = std::function<void(Usage&&)>;

}  // namespace relay
