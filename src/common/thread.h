#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/error.h"

namespace common {

// The message of work whose thread could not start.
inline constexpr std::string_view errNoThread = "系统资源不足，暂时无法处理，请稍后重试。";

// A thread running `work`, or the system's reason why none could start. std::thread and
// std::jthread report that only by throwing std::system_error (EAGAIN once the process or user
// has run out of threads), which must not reach a thread of ours. A std::jthread hands `work`
// its stop token when `work` takes one.
template <class Thread = std::thread, class F>
Result<Thread> NewThread(F&& work) {
  try {
    return Thread(std::forward<F>(work));
  } catch (const std::system_error& e) {
    return std::unexpected(Error::System(e.code()));
  }
}

// Work that runs on a thread of its own from construction, its result taken by get() (by one
// thread at a time); without a thread to spare it runs in get() instead.
template <typename T>
class Later {
 public:
  explicit Later(std::function<T()> work) : work_(std::move(work)) {
    if (auto t = NewThread<std::jthread>([this] { value_ = work_(); })) thread_ = std::move(*t);
  }
  Later(const Later&) = delete;
  Later& operator=(const Later&) = delete;
  T& get() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (!value_) {
      value_ = work_();
    }
    return *value_;
  }

 private:
  std::function<T()> work_;
  std::optional<T> value_;
  std::jthread thread_;
};

}  // namespace common
