#pragma once

// Plain HTTP calls to the relay on the loopback address, never through a proxy, for the
// connection check.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"

namespace doctor {

struct Reply {
  bool answered = false;  // a complete status line and head arrived
  long status = 0;
  std::string body;  // at most 1 MiB
  // From the start to the first byte of the body.
  std::optional<std::chrono::milliseconds> firstByte;
};

// `method` on http://<address><target> with the local key as bearer, `body` (JSON) when not
// empty; the whole call within `limit`, or until `ctx` ends.
Reply callRelay(const common::Context::Ptr& ctx, std::string_view address, std::string_view method,
                std::string_view target, std::string_view localKey, std::string_view body,
                std::chrono::milliseconds limit);

}  // namespace doctor
