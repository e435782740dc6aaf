#include "common/context.h"

#include "common/thread.h"

namespace common {

// The deadline's watcher thread shares this with the context; the context may be gone by the
// time the thread wakes, so the thread holds the context only weakly.
struct Context::Timer {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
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
    auto timer = std::make_shared<Timer>();
    child->timer_ = timer;
    const auto at = *child->deadline_;
    auto watcher = NewThread([timer, weak, at] {
      std::unique_lock lock(timer->mu);
      if (timer->cv.wait_until(lock, at, [&] { return timer->stop; })) return;
      lock.unlock();
      if (auto c = weak.lock()) c->end(DeadlineExceeded());
    });
    // Without its watcher the deadline would still show in Done() and WaitFor, but nothing would
    // wake what is blocked on the context (a transfer, a socket wait) when it passes: the work
    // could then outlast its deadline for good. Ending the context at once, with the system's
    // reason, makes the operation fail now, plainly, and leaves it free to be tried again.
    if (watcher) {
      watcher->detach();
    } else {
      child->end(watcher.error());
    }
  }
  return {child, [weak] {
            if (auto c = weak.lock()) c->end(Canceled());
          }};
}

Context::~Context() {
  if (timer_) {
    std::lock_guard lock(timer_->mu);
    timer_->stop = true;
    timer_->cv.notify_all();
  }
  if (parent_) parent_->RemoveOnDone(parentWaker_);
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
  if (timer_) {
    std::lock_guard lock(timer_->mu);
    timer_->stop = true;
    timer_->cv.notify_all();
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
