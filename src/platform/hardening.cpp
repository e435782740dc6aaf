#include "platform/hardening.h"

#include <sys/resource.h>

#include <cerrno>

namespace platform {

common::Result<> HardenProcess(Inspection inspection) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (inspection == Inspection::allowed) return {};
  const rlimit noCore{0, 0};
  if (::setrlimit(RLIMIT_CORE, &noCore) != 0) return std::unexpected(common::Error::FromErrno(errno));
  return forbidAttaching();
}

}  // namespace platform
