#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "relay/usage.h"

namespace usage {

// Takes the relay's records on its thread without ever making it wait, and writes them to the
// usage database on a thread of its own while records come. The queue is bounded: a record that finds it full, or
// that the database could not take (locked past its wait, unwritable), is counted as lost, and
// the count is written with the next records that are kept.
class Recorder {
 public:
  // `trouble` is told on the writer's thread each time records could not be kept.
  Recorder(std::string dir, std::function<void()> trouble);
  // Writes what is queued, then joins the writer.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Any thread; returns at once. Without a writer thread (none could start), a record is only
  // counted as lost.
  void Add(relay::Usage&& u) noexcept;
  relay::Record Hook() {
    return [this](relay::Usage&& u) { Add(std::move(u)); };
  }

  static constexpr std::size_t capacity = 4096;
  // How long the writer gathers records for one transaction; a record lands within it and the write.
  static constexpr std::chrono::milliseconds gathering{100};
  // How long the writer waits for more records before its thread ends.
  static constexpr std::chrono::seconds linger{5};

 private:
  void run(std::stop_token stop);
  // Lets the tests wait on the counters below and read the lost count, under the lock.
  friend struct recorderProbe;

  const std::string dir_;
  const std::function<void()> trouble_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable settled_;
  std::deque<relay::Usage> queue_;
  std::uint64_t done_ = 0;
  std::uint64_t lost_ = 0;        // since the start
  std::uint64_t lostUnwritten_ = 0;  // not yet written to the database
  bool alive_ = false;               // the writer runs and has not yet found nothing to write
  std::jthread writer_;
};

}  // namespace usage
