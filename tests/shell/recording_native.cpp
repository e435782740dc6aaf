// An in-process native side for the dispatch tests: it records every status update and stop,
// in call order, for the test to wait on.
#include "shell/recording_native.h"

#include "window/bridge.h"

namespace recording {

// Stands in for the window: the C entry points below turn their arguments into records on one
// process-wide object, and tests read or wait on them. Records are appended under mu_, and
// updates, stops, usage results and balances then wake the waiters through cv_. Counts run from
// the last clear(), so cases sharing the process need it between them.
native& recorded() {
  static native* n = new native;  // logic tasks may still report while the test binary ends
  return *n;
}

// Returns a copy, so a test can walk it while other threads keep appending.
std::vector<update> native::updates() const {
  std::lock_guard lock(mu_);
  return updates_;
}

// `count` is a total since clear(), not a number of new updates: with two recorded, waitFor(2)
// returns at once and waitFor(3) needs one more. False means the limit passed first.
bool native::waitFor(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return updates_.size() >= count; });
}

bool native::waitForStop(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return stops_ > 0; });
}

int native::stops() const {
  std::lock_guard lock(mu_);
  return stops_;
}

std::vector<std::string> native::conflicts() const {
  std::lock_guard lock(mu_);
  return conflicts_;
}

// Wakes nobody, as none of the waits here looks at conflicts_.
void native::conflict(std::string details) {
  std::lock_guard lock(mu_);
  conflicts_.push_back(std::move(details));
}

std::vector<native::usageResult> native::usages() const {
  std::lock_guard lock(mu_);
  return usages_;
}

bool native::waitForUsage(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return usages_.size() >= count; });
}

void native::usage(usageResult view) {
  {
    std::lock_guard lock(mu_);
    usages_.push_back(std::move(view));
  }
  cv_.notify_all();
}

std::vector<native::balanceLine> native::balances() const {
  std::lock_guard lock(mu_);
  return balances_;
}

bool native::waitForBalance(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return balances_.size() >= count; });
}

void native::balance(balanceLine line) {
  {
    std::lock_guard lock(mu_);
    balances_.push_back(std::move(line));
  }
  cv_.notify_all();
}

// Also drops the reaction, though an add() that has already copied it may still call it
// afterwards.
void native::clear() {
  std::lock_guard lock(mu_);
  updates_.clear();
  conflicts_.clear();
  usages_.clear();
  balances_.clear();
  stops_ = 0;
  react_ = nullptr;
}

void native::onUpdate(std::function<void(const update&)> react) {
  std::lock_guard lock(mu_);
  react_ = std::move(react);
}

void native::add(update u) {
  std::function<void(const update&)> react;
  {
    std::lock_guard lock(mu_);
    // Reading the flag also resets it, so one assistantWaiting(1) marks just the next update.
    u.waiting = nextWaiting_.exchange(false);
    updates_.push_back(u);
    react = react_;
  }
  cv_.notify_all();
  // Runs on the reporting thread with mu_ released, so the reaction may itself call updates() or
  // clear(). A waiter can wake before the reaction has finished.
  if (react) react(u);
}

void native::stop() {
  {
    std::lock_guard lock(mu_);
    ++stops_;
  }
  cv_.notify_all();
}

}  // namespace recording

// Returns at once, so no window loop holds up the caller.
extern "C" void assistantRun(const char*, std::int32_t, std::int32_t) {}

extern "C" void assistantUpdate(const char* text, std::int32_t connected, std::int32_t busy, std::int32_t show,
                                std::int32_t hide, std::int32_t clearToken) {
  recording::recorded().add({text, connected != 0, busy != 0, show != 0, hide != 0, clearToken != 0});
}

extern "C" void assistantWaiting(std::int32_t waiting) { recording::recorded().nextWaiting(waiting != 0); }

extern "C" void assistantStop(void) { recording::recorded().stop(); }

extern "C" void assistantAlert(const char*) {}
// Answers 0 without waiting for anyone, and the question goes unrecorded.
extern "C" std::int32_t assistantAsk(const char*, const char*) { return 0; }
extern "C" std::int32_t assistantCanShow(void) { return 1; }
extern "C" void assistantReport(const char*, std::int32_t) {}
// An error is recorded just like a view, so it too counts towards waitForUsage().
void assistantUsageReport(const std::expected<window::UsageView, std::string>& usage) {
  recording::recorded().usage(usage);
}
void assistantBalanceReport(const std::optional<std::string>& line) { recording::recorded().balance(line); }
extern "C" void assistantModel(const char*) {}
extern "C" void assistantConflict(const char* details) { recording::recorded().conflict(details); }
// The leftover entry's dialog, among the conflicts with its own mark.
extern "C" void assistantEntryLeft(const char* details) { recording::recorded().conflict(std::string("entry: ") + details); }
// The damaged backup's alert, among the conflicts with its own mark.
extern "C" void assistantBackupDamaged(const char* details) {
  recording::recorded().conflict(std::string("backup: ") + details);
}
extern "C" void assistantStartHidden(void) {}
extern "C" void assistantShow(void) {}
