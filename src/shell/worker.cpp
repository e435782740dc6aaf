#include "shell/worker.h"

#include "common/thread.h"

namespace shell {

common::Result<> worker::Post(std::move_only_function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopped_) return common::Fail("worker stopped");
  if (!thread_.joinable()) {
    auto started = common::NewThread<std::jthread>([this](std::stop_token stop) { run(stop); });
    if (!started) return std::unexpected(started.error());
    thread_ = std::move(*started);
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
  // The destructor asks the thread to stop and joins it once the queue has drained.
}

void worker::run(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, stop, [&] { return !queue_.empty(); });
    if (queue_.empty()) return;  // asked to stop, and nothing is left to run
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
