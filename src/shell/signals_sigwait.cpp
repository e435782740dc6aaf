#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/thread.h"
#include "shell/signals.h"
#include "shell/wakeup.h"

namespace shell {

// A thread of its own waits in sigwait and wakes `arrived` at the first signal. Closing sends
// that thread a signal of the set (pthread_kill): blocked everywhere, it goes to its sigwait
// and nowhere else, and ends the thread, which is then joined.
struct signalRoute::source {
  wakeup arrived;
  std::atomic<bool> closing{false};
  std::thread waiter;
};

void signalRoute::closeSource::operator()(source* s) const {
  if (s->waiter.joinable()) {
    s->closing = true;
    ::pthread_kill(s->waiter.native_handle(), SIGTERM);
    s->waiter.join();
  }
  s->arrived.close();
  delete s;
}

common::Result<signalRoute::sourcePtr> signalRoute::openSource(const sigset_t& set) {
  sourcePtr s(new source);
  if (auto r = s->arrived.open(); !r) return common::Fail(r.error());
  auto waiter = common::NewThread([set, s = s.get()] {
    int signal = 0;
    while (::sigwait(&set, &signal) != 0) {
    }
    if (!s->closing) s->arrived.wake();
  });
  if (!waiter) return common::Fail(std::string(common::errNoThread));
  s->waiter = std::move(*waiter);
  return s;
}

int signalRoute::descriptor(const source& s) { return s.arrived.fd(); }

}  // namespace shell
