#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "window/bridge.h"

namespace recording {

struct update {
  std::string text;
  bool connected = false, busy = false, show = false, hide = false, clearToken = false;
  bool waiting = false;  // sent while an automatic connect waits for the network
  friend bool operator==(const update&, const update&) = default;
  friend std::ostream& operator<<(std::ostream& out, const update& u) {
    return out << '"' << u.text << "\" connected=" << u.connected << " busy=" << u.busy << " show=" << u.show
               << " hide=" << u.hide << " clear=" << u.clearToken << " waiting=" << u.waiting;
  }
};

class native {
 public:
  std::vector<update> updates() const;
  // True once at least `count` updates have arrived.
  bool waitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool waitForStop(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  int stops() const;
  // The details of every conflict dialog opened, in order.
  std::vector<std::string> conflicts() const;
  void conflict(std::string details);
  // The usage views handed over, in order; true once at least `count` have arrived.
  using usageResult = std::expected<window::UsageView, std::string>;
  std::vector<usageResult> usages() const;
  bool waitForUsage(size_t count, std::chrono::milliseconds limit) const;
  void usage(usageResult view);
  // The balance lines handed over, in order; true once at least `count` have arrived.
  using balanceLine = std::optional<std::string>;
  std::vector<balanceLine> balances() const;
  bool waitForBalance(size_t count, std::chrono::milliseconds limit) const;
  void balance(balanceLine line);
  // Clears the updates, the stops and the reaction.
  void clear();
  // `react` runs on the thread of each update from now on, right after it is recorded: what a
  // user does the moment the window shows it.
  void onUpdate(std::function<void(const update&)> react);
  void add(update u);
  // The next update was sent while waiting for the network.
  void nextWaiting(bool waiting) { nextWaiting_ = waiting; }
  void stop();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<update> updates_;
  int stops_ = 0;
  std::atomic<bool> nextWaiting_{false};
  std::vector<std::string> conflicts_;
  std::vector<usageResult> usages_;
  std::vector<balanceLine> balances_;
  std::function<void(const update&)> react_;
};

native& recorded();

}  // namespace recording
