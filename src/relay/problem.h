#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.h"
#include "common/json.h"

namespace relay {

// A failure the user has to see: a short machine code and a complete Chinese sentence. It never
// carries text that came from the upstream service.
struct Problem {
  std::string Code;
  std::string Message;

  // As an error, the text is the message alone; the code travels beside it.
  operator common::Error() const { return common::Error::Problem(Code, Message); }

  friend bool operator==(const Problem&, const Problem&) = default;

  static constexpr auto Fields() {
    return std::tuple{common::Member("code", &Problem::Code), common::Member("message", &Problem::Message)};
  }
};

// The failed upstream exchange, the unusable model list and the endpoint that cannot be parsed.
extern const Problem NetworkProblem;
extern const Problem LocalOnlyProblem;
extern const Problem LocalAuthProblem;
extern const Problem UnsupportedRouteProblem;

// The compact JSON text of a problem: "code" then "message", non-ASCII as UTF-8.
std::string problemJSON(const Problem& p);

// The problem for an upstream status alone.
Problem problemByStatus(int status);
// The problem for an upstream answer; the body counts only for 403, whose error key can name a
// more precise problem.
Problem statusProblem(int status, std::string_view body);
// The problem that a failure answered with `answered` and carrying `code` showed, found again
// from the two (as the usage records keep them).
Problem ProblemFor(unsigned answered, std::string_view code);
// How much of an upstream error body is read for its problem; the rest is never looked at.
inline constexpr std::size_t errorBodyCap = 65'537;

}  // namespace relay
