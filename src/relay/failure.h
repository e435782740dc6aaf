#pragma once

// What the relay tells of the upstream problems it met, apart from its start API, so that the
// usage records and the connection check can hold failures without the server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "relay/problem.h"

namespace relay {

// An upstream problem as the CLI met it: when, on which route ("/v1/responses", ...), the status
// the CLI got and the problem. Never any content of the request or the answer.
struct Failure {
  std::chrono::system_clock::time_point at;
  std::string route;
  unsigned status = 0;
  Problem problem;
};

// The failures of some period: how many, and the newest of them, the newest last.
struct Failures {
  std::uint64_t count = 0;
  std::vector<Failure> newest;
};

// Told of every upstream problem, on the relay's own thread, before the answer goes out. It
// must return at once and must not call Stop itself.
using Notify = std::function<void(const Failure&)>;

}  // namespace relay
