#include "platform/hardening.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.h"
#include "platform/process.h"

namespace platform {

common::Result<> HardenProcess(Inspection inspection) {
  // A standard stream closed by whoever started us would hand its number to the next descriptor
  // we open (the lock file, a signalfd), and a line meant for standard error would land there.
  // Each closed one is opened on /dev/null, write-only, so that reading standard input still
  // fails as on a closed descriptor (EBADF) and a command can say that it is closed.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, as the ones below are open.
    if (const int null = ::open("/dev/null", O_WRONLY); null != fd) {
      return std::unexpected(common::Error::FromErrno(null < 0 ? errno : EBADF));
    }
  }
  common::RaiseFileLimit();
  ForbidBusLaunch();
  if (inspection == Inspection::allowed) return {};
  const rlimit noCore{0, 0};
  if (::setrlimit(RLIMIT_CORE, &noCore) != 0) return std::unexpected(common::Error::FromErrno(errno));
  return forbidAttaching();
}

}  // namespace platform
