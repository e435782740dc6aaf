#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/error.h"

namespace common {

// A cancellation context: cancelled explicitly, by its parent, or when its deadline passes.
// Blocking operations register a wake-up callback so that a cancel reaches them at once
// (a curl transfer, a socket wait); loops wait on it with WaitFor. Every member may be called
// from any thread. Deadlines pass on the process's one timer thread, which starts with the
// first deadline and is joined when the process ends; no context with a deadline may be made
// after main has returned.
class Context {
 public:
  using Ptr = std::shared_ptr<Context>;
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The root of every chain: never cancelled, no deadline.
  static Ptr Background();
  static std::pair<Ptr, CancelFunc> WithCancel(const Ptr& parent);
  // Cancelled at `deadline` (or earlier by the parent or the cancel function).
  static std::pair<Ptr, CancelFunc> WithDeadline(const Ptr& parent, Clock::time_point deadline);
  static std::pair<Ptr, CancelFunc> WithTimeout(const Ptr& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  bool Done() const;
  // Why the context ended: "context canceled" or "context deadline exceeded"; success while live.
  Result<> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Runs `wake` once when the context ends, on the thread that ends it (the timer thread when
  // the deadline passes); at once (on this thread) when it has already ended. The returned id
  // removes it again.
  std::uint64_t OnDone(std::function<void()> wake);
  // Once this returns, the callback is not running and never will: a call racing with the end
  // waits for the callbacks under way (unless made from inside one of them), so the callback
  // may safely refer to what its owner frees next.
  void RemoveOnDone(std::uint64_t id);

  // Sleeps until the context ends or `timeout` passes; true when the context has ended.
  bool WaitFor(Clock::duration timeout) const;

  static const Error& Canceled();
  static const Error& DeadlineExceeded();

 private:
  class Timer;
  Context() = default;
  static Ptr makeChild(const Ptr& parent, std::optional<Clock::time_point> deadline);
  void end(const Error& why);

  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  std::optional<Error> err_;
  std::map<std::uint64_t, std::function<void()>> wakers_;
  bool waking_ = false;  // end() is running the callbacks, on wakingThread_
  std::thread::id wakingThread_;
  std::uint64_t nextId_ = 1;
  Ptr parent_;
  std::uint64_t parentWaker_ = 0;
  std::optional<Clock::time_point> deadline_;
  bool timed_ = false;  // the timer ends it at the deadline
};

}  // namespace common
