/*
 * Reads the set through a signalfd, readable while a blocked signal is pending; nothing here
 * consumes the signal, so the descriptor stays readable until closeSource closes it.
 */
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "shell/signals.h"

namespace shell {

struct signalRoute::source {
  int fd;
};

void signalRoute::closeSource::operator()(source* s) const {
  ::close(s->fd);
  delete s;
}

common::Result<signalRoute::sourcePtr> signalRoute::openSource(const sigset_t& set) {
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno));
  return sourcePtr(new source{fd});
}

int signalRoute::descriptor(const source& s) { return s.fd; }

}  // namespace shell
