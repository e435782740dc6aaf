#include "common/context.h"

#include <condition_variable>
#include <stop_token>

#include "common/thread.h"

namespace common {

// The one thread on which every deadline passes. It holds the contexts only weakly, so a
// context never unregisters: one that is gone by its deadline is skipped, and one that ended
// earlier is ended again to no effect. The instance is a function-local static, so the thread
// is joined (through its stop token) when the process ends.
class Context::Timer {
 public:
  static Timer& Shared() {
    static Timer timer;
    return timer;
  }

  // Ends `ctx` at `at`. Starts the thread when it is not running; the system's reason when it
  // cannot. The thread ends once no live context waits for a deadline, so a process at rest
  // holds none.
  Result<> Add(Clock::time_point at, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    if (!alive_) {
      // A thread that found nothing due has let go of the lock for good: it is joined at once.
      thread_ = std::jthread();
      auto started = NewThread<std::jthread>([this](std::stop_token stop) { run(stop); });
      if (!started) return std::unexpected(started.error());
      thread_ = std::move(*started);
      alive_ = true;
    }
    // Contexts already gone leave with the next addition, so the table stays as small as the
    // set of live contexts with a deadline.
    std::erase_if(due_, [](const auto& entry) { return entry.second.expired(); });
    due_.emplace(at, std::move(ctx));
    ++changes_;
    changed_.notify_all();
    return {};
  }

  // A context with a deadline has gone: the thread looks again whether anything is still due.
  void Forget() {
    std::lock_guard lock(mu_);
    ++changes_;
    changed_.notify_all();
  }

 private:
  Timer() = default;

  void run(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      std::erase_if(due_, [](const auto& entry) { return entry.second.expired(); });
      if (due_.empty()) break;
      const auto at = due_.begin()->first;
      if (Clock::now() < at) {
        // Woken early by an earlier deadline, or by a context that has gone.
        changed_.wait_until(lock, stop, at, [this, seen = changes_] { return changes_ != seen; });
        continue;
      }
      auto ctx = due_.begin()->second.lock();
      due_.erase(due_.begin());
      lock.unlock();
      if (ctx) ctx->end(DeadlineExceeded());
      ctx.reset();  // the last owner may be this thread: the context goes outside the lock
      lock.lock();
    }
    alive_ = false;
  }

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::multimap<Clock::time_point, std::weak_ptr<Context>> due_;
  bool alive_ = false;        // the thread has not yet found nothing due
  std::uint64_t changes_ = 0;  // additions and forgotten contexts, to wake the thread by
  std::jthread thread_;  // last, so it is joined before the members it uses go
};

const Error& Context::Canceled() {
  static const Error e("context canceled");
  return e;
}

const Error& Context::DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

Context::Ptr Context::Background() {
  static const Ptr root(new Context());
  return root;
}

Context::Ptr Context::makeChild(const Ptr& parent, std::optional<Clock::time_point> deadline) {
  Ptr child(new Context());
  child->parent_ = parent;
  child->deadline_ = parent->deadline_;
  if (deadline && (!child->deadline_ || *deadline < *child->deadline_)) child->deadline_ = deadline;
  std::weak_ptr<Context> weak = child;
  child->parentWaker_ = parent->OnDone([weak, parent = parent.get()] {
    if (auto c = weak.lock()) c->end(*parent->err_);
  });
  return child;
}

std::pair<Context::Ptr, Context::CancelFunc> Context::WithCancel(const Ptr& parent) {
  Ptr child = makeChild(parent, std::nullopt);
  std::weak_ptr<Context> weak = child;
  return {child, [weak] {
            if (auto c = weak.lock()) c->end(Canceled());
          }};
}

std::pair<Context::Ptr, Context::CancelFunc> Context::WithDeadline(const Ptr& parent,
                                                                   Clock::time_point deadline) {
  Ptr child = makeChild(parent, deadline);
  std::weak_ptr<Context> weak = child;
  if (!child->Done()) {
    // Without the timer the deadline would still show in Done() and WaitFor, but nothing would
    // wake what is blocked on the context (a transfer, a socket wait) when it passes: the work
    // could then outlast its deadline for good. Ending the context at once, with the system's
    // reason, makes the operation fail now, plainly, and leaves it free to be tried again.
    if (auto added = Timer::Shared().Add(*child->deadline_, weak); !added) {
      child->end(added.error());
    } else {
      child->timed_ = true;
    }
  }
  return {child, [weak] {
            if (auto c = weak.lock()) c->end(Canceled());
          }};
}

Context::~Context() {
  if (parent_) parent_->RemoveOnDone(parentWaker_);
  if (timed_) Timer::Shared().Forget();
}

void Context::end(const Error& why) {
  std::map<std::uint64_t, std::function<void()>> wakers;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = why;
    wakers.swap(wakers_);
    waking_ = true;
    wakingThread_ = std::this_thread::get_id();
    ended_.notify_all();
  }
  for (auto& [id, wake] : wakers) wake();
  std::lock_guard lock(mu_);
  waking_ = false;
  ended_.notify_all();
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return err_.has_value() || (deadline_ && Clock::now() >= *deadline_);
}

Result<> Context::Err() const {
  std::lock_guard lock(mu_);
  if (err_) return std::unexpected(*err_);
  if (deadline_ && Clock::now() >= *deadline_) return std::unexpected(DeadlineExceeded());
  return {};
}

std::uint64_t Context::OnDone(std::function<void()> wake) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      const auto id = nextId_++;
      wakers_.emplace(id, std::move(wake));
      return id;
    }
  }
  wake();
  return 0;
}

void Context::RemoveOnDone(std::uint64_t id) {
  std::unique_lock lock(mu_);
  wakers_.erase(id);
  if (wakingThread_ != std::this_thread::get_id()) ended_.wait(lock, [&] { return !waking_; });
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  auto until = Clock::now() + timeout;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  ended_.wait_until(lock, until, [&] { return err_.has_value(); });
  return err_.has_value() || (deadline_ && Clock::now() >= *deadline_);
}

}  // namespace common
