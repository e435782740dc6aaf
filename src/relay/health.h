#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// The line that answers the relay's requests changed: `endpoint` is that line's base URL as the
// relay was given it, the backup's when the chosen line cannot be reached, the chosen line's
// when it answers again. On the relay's thread; it must return at once.
using LineNotice = std::function<void(std::string_view endpoint)>;

// One line as the relay reaches it: its base URL as given, and taken apart into
// "scheme://authority" and its path without a trailing slash.
struct lineURL {
  std::string endpoint;
  std::string origin;
  std::string path;
};

// The two lines as the requests found them: the chosen line, which the user picked, and the
// backup, the other one, if any. A line that could not be reached is passed over for a while;
// after that the next request tries it again, and an answer marks it up. It refers to the
// relay's own lines, which outlive it. The relay's thread only.
class lineHealth {
 public:
  using clock = std::chrono::steady_clock;

  lineHealth(const lineURL& chosen, const lineURL* backup, std::chrono::milliseconds downFor, LineNotice told)
      : chosen_{&chosen, std::nullopt},
        backup_{backup, std::nullopt},
        downFor_(downFor),
        told_(std::move(told)),
        answering_(&chosen) {}

  // The line a request tries first: the chosen one, unless it is down and the backup is not.
  const lineURL& first(clock::time_point now) const {
    return backup_.line && isDown(chosen_, now) && !isDown(backup_, now) ? *backup_.line : *chosen_.line;
  }
  // The line to try once `line` could not be reached, if there is one.
  const lineURL* other(const lineURL& line) const {
    if (!backup_.line) return nullptr;
    return &line == chosen_.line ? backup_.line : chosen_.line;
  }
  // `line` could not be reached: passed over until the time is up.
  void down(const lineURL& line, clock::time_point now) { of(line).downUntil = now + downFor_; }
  // `line` answered: it is up, and the notice goes out when the answering line changed.
  void answered(const lineURL& line) {
    of(line).downUntil.reset();
    if (&line == answering_) return;
    answering_ = &line;
    if (told_) told_(line.endpoint);
  }

 private:
  struct tried {
    const lineURL* line;
    std::optional<clock::time_point> downUntil;
  };

  tried& of(const lineURL& line) { return &line == chosen_.line ? chosen_ : backup_; }
  static bool isDown(const tried& t, clock::time_point now) { return t.downUntil && now < *t.downUntil; }

  tried chosen_;
  tried backup_;  // no line: no failover
  std::chrono::milliseconds downFor_;
  LineNotice told_;
  const lineURL* answering_;
};

}  // namespace relay
