#include "shell/worker.h"

#include "common/thread.h"

namespace shell {

common::Result<> worker::Post(std::move_only_function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopped_) return common::Fail("worker stopped");
  if (!alive_) {
    // A thread that found the queue dry has let go of the lock for good: it is joined at once.
    thread_ = std::jthread();
    auto started = common::NewThread<std::jthread>([this] { run(); });
    if (!started) return std::unexpected(started.error());
    thread_ = std::move(*started);
    alive_ = true;
  }
  queue_.push_back(std::move(task));
  changed_.notify_all();
  return {};
}

void worker::Wait() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return queue_.empty() && !running_; });
}

void worker::Stop() {
  std::jthread ending;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ending = std::move(thread_);
  }
  // Joined once the queue has drained.
}

void worker::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      alive_ = false;
      return;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the worker counts as idle
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
}

common::Result<bool> soloTask::Start(std::function<void()> work) {
  if (running_.exchange(true)) return false;
  // The previous run has ended (running_ was false): joining it returns at once.
  thread_ = std::jthread();
  auto started = common::NewThread<std::jthread>([this, work = std::move(work)] {
    work();
    running_.store(false);
  });
  if (!started) {
    running_.store(false);
    return std::unexpected(started.error());
  }
  thread_ = std::move(*started);
  return true;
}

}  // namespace shell
