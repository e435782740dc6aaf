#include "usage/recorder.h"

#include <vector>

#include "common/thread.h"
#include "usage/store.h"

namespace usage {

Recorder::Recorder(std::string dir, std::function<void()> trouble) : dir_(std::move(dir)), trouble_(std::move(trouble)) {}

Recorder::~Recorder() {
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
}

void Recorder::Add(relay::Usage&& u) noexcept {
  std::lock_guard lock(mu_);
  if (!alive_ && queue_.size() < capacity) {
    // A writer that found nothing more to write has let go of the lock for good: joined at once.
    writer_ = std::jthread();
    if (auto t = common::NewThread<std::jthread>([this](std::stop_token stop) { run(stop); })) {
      writer_ = std::move(*t);
      alive_ = true;
    }
  }
  bool queued = false;
  if (queue_.size() < capacity && alive_) {
    try {
      queue_.push_back(std::move(u));
      queued = true;
    } catch (...) {
      // without memory for it, the record is lost like one that finds the queue full
    }
  }
  if (queued) {
    // The writer drains the whole queue at once: it needs waking only when the queue stops being
    // empty, and when it is half full, so that a burst ends its gathering early.
    if (queue_.size() == 1 || queue_.size() == capacity / 2) wake_.notify_one();
    return;
  }
  ++lost_;
  ++lostUnwritten_;
  ++done_;
  settled_.notify_all();
}

// The database is opened at the first batch and again after a failure, so a lock or a damaged
// file found now is tried again with the next records.
void Recorder::run(std::stop_token stop) {
  std::unique_ptr<Store> store;
  for (;;) {
    std::vector<relay::Usage> batch;
    std::uint64_t lostBefore = 0;
    {
      std::unique_lock lock(mu_);
      // A writer with nothing to write for a while ends: an idle relay keeps no thread for it.
      wake_.wait_for(lock, stop, linger, [this] { return !queue_.empty(); });
      if (queue_.empty()) {
        // The database closes first, so that the next record's Add, which joins this thread, never waits on it.
        lock.unlock();
        store.reset();
        lock.lock();
      }
      if (queue_.empty()) {
        alive_ = false;
        return;
      }
      // One transaction for what comes within the gathering time, not one per wake-up: at
      // thousands of requests a second the writes cost a fraction of what they would.
      wake_.wait_for(lock, stop, gathering, [this] { return queue_.size() >= capacity / 2; });
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
      lostBefore = lostUnwritten_;
    }
    const auto now = Clock::now();
    bool kept = false;
    if (!store) {
      if (auto s = Store::Open(dir_, now)) store = std::move(*s);
    }
    if (store) {
      kept = static_cast<bool>(store->Add(batch, lostBefore, now));
      if (!kept) store.reset();
    }
    // Told before the records count as settled, so whoever waits for them finds it told.
    if (!kept && trouble_) trouble_();
    {
      std::lock_guard lock(mu_);
      if (kept) {
        lostUnwritten_ -= lostBefore;
      } else {
        lost_ += batch.size();
        lostUnwritten_ += batch.size();
      }
      done_ += batch.size();
    }
    settled_.notify_all();
  }
}

}  // namespace usage
