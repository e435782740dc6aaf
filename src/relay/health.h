#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>

namespace relay {

// The line that answers the relay's requests changed: true when they now go over the backup line
// because the chosen one cannot be reached, false when the chosen line answers again. On the
// relay's thread; it must return at once.
using LineNotice = std::function<void(bool overBackup)>;

// The two lines as the requests found them: the chosen line (0), which the user picked, and the
// backup (1), the other one, if any. A line that could not be reached is passed over for a
// while; after that the next request tries it again, and an answer marks it up. The relay's
// thread only.
class lineHealth {
 public:
  using clock = std::chrono::steady_clock;

  lineHealth(bool backup, std::chrono::milliseconds downFor, LineNotice told)
      : backup_(backup), downFor_(downFor), told_(std::move(told)) {}

  // The line a request tries first: the chosen one, unless it is down and the backup is not.
  int first(clock::time_point now) const { return backup_ && isDown(0, now) && !isDown(1, now) ? 1 : 0; }
  // The line to try once `line` could not be reached, if there is one.
  std::optional<int> other(int line) const {
    if (!backup_) return std::nullopt;
    return 1 - line;
  }
  // `line` could not be reached: passed over until the time is up.
  void down(int line, clock::time_point now) { downUntil_[static_cast<std::size_t>(line)] = now + downFor_; }
  // `line` answered: it is up, and the notice goes out when the answering line changed.
  void answered(int line) {
    downUntil_[static_cast<std::size_t>(line)].reset();
    if (line == answering_) return;
    answering_ = line;
    if (told_) told_(line == 1);
  }

 private:
  bool isDown(int line, clock::time_point now) const {
    const auto& until = downUntil_[static_cast<std::size_t>(line)];
    return until && now < *until;
  }

  bool backup_;
  std::chrono::milliseconds downFor_;
  LineNotice told_;
  std::array<std::optional<clock::time_point>, 2> downUntil_;
  int answering_ = 0;
};

}  // namespace relay
