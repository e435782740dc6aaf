/*
 * Keeps one eventfd counter at zero until wake adds 1, which makes it readable; further wakes only
 * add up.
 */
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>

#include "shell/wakeup.h"

namespace shell {

common::Result<> wakeup::open() {
  read_ = write_ = ::eventfd(0, EFD_CLOEXEC);
  if (read_ < 0) return common::Fail(common::Error::FromErrno(errno));
  return {};
}

void wakeup::wake() {
  const std::uint64_t one = 1;
  (void)!::write(write_, &one, sizeof one);
}

}  // namespace shell
