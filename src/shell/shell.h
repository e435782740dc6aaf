#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "app/controller.h"
#include "common/context.h"
#include "common/error.h"

namespace shell {

// A lock that is only ever tried, and that another thread than the taker may release: an
// action takes it on the main thread and its task releases it.
class busyLock {
 public:
  bool tryLock() { return !held_.exchange(true); }
  void unlock() { held_.store(false); }

 private:
  std::atomic<bool> held_{false};
};

// Process-wide state set during start-up and read by action dispatch.
struct state {
  bool smoke = false;
  std::atomic<bool> quitting{false};
  busyLock busy;
  std::unique_ptr<app::Controller> controller;
  std::string codexHome;
  std::string installerDir;
  common::Context::Ptr root;
  common::Context::CancelFunc cancelRoot;
  // Verification ticks in a row that could not read for a passing shortage; verifyTick's own,
  // under the busy lock.
  int shortTicks = 0;
};

// The one state of this process. It is never destroyed: background tasks that are still
// running when the process ends may use it until the very end.
state& shared();

// Start-up, the window's run and the clean-up. An error only when start-up failed before the
// window ran.
common::Result<> runMac(int argc, char** argv);
// Starts the quit sequence; any thread, any number of times, runs once.
void macQuit();
// The logic's only way to send a status update; nothing once the quit has begun.
void macUpdate(std::string_view text, bool connected, bool busy, bool show, bool hide, bool clearToken);
// The controller's Notify hook: shows a relay problem unless an action is running.
void problemHook(const relay::Problem& p);

// The directories of a normal start, from the environment.
struct directories {
  std::string assistant;
  std::string codexHome;  // as configured; made absolute later
};
common::Result<directories> userDirectories();
// `path` made absolute against the working directory and cleaned.
common::Result<std::string> absolutePath(const std::string& path);

// One verification tick: while connected, disconnects and reports when the Codex configuration
// no longer carries the patch. Skipped while the busy lock is held. A read that failed for a
// passing shortage of descriptors or memory says nothing about the file: it is tried again at
// the next tick, and only lastingShortageTicks such ticks in a row disconnect (with the read's
// message).
void verifyTick();
// Two minutes of ticks: twice the relay's 60 s keep-alive idle limit, so idle connections that
// used up the descriptors have been closed by the relay before a shortage counts as lasting.
inline constexpr int lastingShortageTicks = 24;

}  // namespace shell
