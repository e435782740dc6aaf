#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "usage/recorder.h"

namespace usage {

// The recorder's counters, which it keeps to itself: enough to wait for records and count the
// lost ones.
struct recorderProbe {
  // Waits until `n` records in all have come and been written or counted as lost; false when
  // that has not happened within `bound`.
  static bool settle(Recorder& r, std::uint64_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(r.mu_);
    return r.settled_.wait_for(lock, bound, [&r, n] { return r.done_ >= n; });
  }
  // Records lost since the start, written or not.
  static std::uint64_t lost(const Recorder& r) {
    std::lock_guard lock(r.mu_);
    return r.lost_;
  }
};

}  // namespace usage
