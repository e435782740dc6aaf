/*
 * Sorts connect failures by error code and repeats a connect that failed for want of a network.
 * The retry loop sleeps in poll on two descriptors, one woken by the root context's end and one by
 * network changes, with the next try's time as the timeout.
 */
#include "shell/retry.h"

#include <poll.h>

#include <algorithm>
#include <array>

#include "app/controller.h"
#include "codex/config.h"
#include "common/scope.h"
#include "platform/credentials.h"
#include "relay/problem.h"
#include "shell/network_watch.h"
#include "shell/wakeup.h"

namespace shell {

using common::Result;
using Clock = std::chrono::steady_clock;

bool waitsForNetwork(const common::Error& e) { return e.Code() == relay::NetworkProblem.Code; }

bool waitsForUser(const common::Error& e) {
  static const std::string refusedToken = relay::problemByStatus(401).Code;
  const std::string_view codes[] = {refusedToken,           platform::codeTokenMissing, codeAutoConnectOff,
                                    codex::codeConfigChanged, codex::codeBackupDamaged,  app::codeSettingsDamaged};
  return std::ranges::find(codes, e.Code()) != std::end(codes);
}

std::optional<Result<std::string>> retryConnect(const common::Context::Ptr& root, const backoff& pauses,
                                                const std::function<std::optional<Result<std::string>>()>& attempt) {
  // The wait ends at the root's end or the next try, or early at the network's word. Without a
  // descriptor to hear the root's end by, the wait looks at it every quarter of a second.
  wakeup ended;
  const bool hears = ended.open().has_value();
  const std::chrono::milliseconds longestWait = hears ? pauses.longest : std::chrono::milliseconds(250);
  // Declared before the hook's guard and so destroyed after it: the hook is removed first, then
  // the descriptor it wakes is closed.
  const common::ScopeExit closeEnded([&ended, hears] {
    if (hears) ended.close();
  });
  const auto hook = root->OnDone([&ended] { ended.wake(); });
  const common::ScopeExit unhook([&root, hook] { root->RemoveOnDone(hook); });
  networkWatch network;
  (void)network.open();  // without it, the timer alone

  auto pause = pauses.first;
  auto next = Clock::now() + pause;
  while (!root->Done()) {
    // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on zero timeouts. A time
    // already past is raised to 0 below, since a negative timeout would make poll wait without
    // end.
    const auto left = std::min(std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()), longestWait);
    std::array<pollfd, 2> fds{pollfd{ended.fd(), POLLIN, 0}, pollfd{network.fd(), POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (root->Done()) break;
    if (ready > 0 && fds[1].revents != 0) {
      network.drain();
      pause = pauses.first;
      // The minimum only ever brings the try nearer: with 40 s left it moves to 2 s, with 1 s left
      // it stays, so a stream of changes can't postpone it.
      next = std::min(next, Clock::now() + pause);
      continue;
    }
    // Waits cut to a quarter of a second also come through here until the try is due.
    if (Clock::now() < next) continue;  // interrupted
    if (auto outcome = attempt()) {
      if (*outcome || !waitsForNetwork(outcome->error())) return outcome;
      // With the default pauses the tries follow 2, 4, 8, 16, 32 and then 60 s apart. A skipped
      // turn leaves the pause as it was.
      pause = std::min(pause * 2, pauses.longest);
    }
    next = Clock::now() + pause;
  }
  return std::nullopt;
}

}  // namespace shell
