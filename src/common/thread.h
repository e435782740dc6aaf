#pragma once

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/error.h"

namespace common {

// The message of work whose thread could not start.
inline constexpr std::string_view errNoThread = "系统资源不足，暂时无法处理，请稍后重试。";

// A thread running `work`, or the system's reason why none could start. std::thread reports
// that only by throwing std::system_error (EAGAIN once the process or user has run out of
// threads), which must not reach a thread of ours.
template <class F>
Result<std::thread> NewThread(F&& work) {
  try {
    return std::thread(std::forward<F>(work));
  } catch (const std::system_error& e) {
    return std::unexpected(Error::System(e.code()));
  }
}

}  // namespace common
