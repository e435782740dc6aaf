/*
 * Blocks the two signals before opening their source, so one arriving in between stays pending
 * until it can be read; release closes the source before it restores the saved mask.
 */
#include "shell/signals.h"

#include <pthread.h>

namespace shell {

common::Result<> signalRoute::open() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGINT);
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &set_, &before_); err != 0) {
    return common::Fail(common::Error::FromErrno(err));
  }
  auto source = openSource(set_);
  if (!source) return common::Fail(source.error());
  source_ = std::move(*source);
  return {};
}

void signalRoute::close() { source_.reset(); }

void signalRoute::release() {
  close();
  ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

}  // namespace shell
