#include <fcntl.h>

#include <cerrno>

#include "shell/wakeup.h"

namespace shell {

common::Result<> wakeup::open() {
  int ends[2];
  if (::pipe(ends) != 0) return common::Fail(common::Error::FromErrno(errno));
  read_ = ends[0];
  write_ = ends[1];
  // Never handed to a started program; and a wake never blocks, even on a full pipe (which
  // is readable already).
  for (const int end : ends) {
    if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0) return common::Fail(common::Error::FromErrno(errno));
  }
  if (::fcntl(write_, F_SETFL, O_NONBLOCK) != 0) return common::Fail(common::Error::FromErrno(errno));
  return {};
}

void wakeup::wake() {
  const char one = 1;
  (void)!::write(write_, &one, sizeof one);
}

}  // namespace shell
