#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/error.h"

namespace shell {

// One background thread that runs posted tasks one after another, in the order posted. The
// thread starts with a post that finds none running and ends once the queue has run dry, so an
// idle assistant holds no thread for it; a process that has run out of threads refuses that post
// (and may succeed with a later one) instead of failing at start-up. Post and Wait from any
// thread but the worker's own; Stop from the owner of the worker, never from a task.
class worker {
 public:
  worker() = default;
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;
  ~worker() { Stop(); }

  // Queues `task`, which may own what it moves in (an action's hold on the busy lock). Nothing is
  // queued when the thread is not running and cannot start (the system's reason) or the worker
  // has stopped; the refused task is destroyed at once, and what it owned with it.
  common::Result<> Post(std::move_only_function<void()> task);
  // Returns once every task posted before the call has run.
  void Wait();
  // Runs what is queued, then ends the thread and joins it; later posts are refused. Never waits
  // for a post, so a task may wait for a thread that posts.
  void Stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<std::move_only_function<void()>> queue_;
  bool running_ = false;  // a task is under way, off the lock
  bool alive_ = false;    // the thread has not yet found the queue dry
  bool stopped_ = false;
  std::jthread thread_;   // last, so it is joined before the members it uses go
};

// Work on a thread of its own, one run at a time: the window's connection check and its usage
// read. Start and Join from one thread (the main thread).
class soloTask {
 public:
  // Starts `work` unless a run is under way: false then. The system's reason when no thread
  // could start (`work` did not run).
  common::Result<bool> Start(std::function<void()> work);
  // Waits for the run under way, if any (the clean-up; the run ends early once the root
  // context has ended).
  void Join() { thread_ = std::jthread(); }

 private:
  std::atomic<bool> running_{false};
  std::jthread thread_;
};

}  // namespace shell
