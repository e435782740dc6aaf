#include "shell/signals.h"

#include <poll.h>
#include <pthread.h>

#include <cerrno>

namespace shell {

common::Result<> signalRoute::open() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGINT);
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &set_, &before_); err != 0) {
    return common::Fail(common::Error::FromErrno(err));
  }
  if (auto r = ended_.open(); !r) return r;
  auto source = openSource(set_);
  if (!source) return common::Fail(source.error());
  source_ = std::move(*source);
  return {};
}

bool signalRoute::wait() {
  pollfd fds[] = {{descriptor(*source_), POLLIN, 0}, {ended_.fd(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  return (fds[0].revents & POLLIN) != 0;
}

void signalRoute::wake() { ended_.wake(); }

void signalRoute::close() {
  source_.reset();
  ended_.close();
}

void signalRoute::release() {
  close();
  ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

}  // namespace shell
