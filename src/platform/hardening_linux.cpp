/*
 * Clears the process's dumpable flag, so unprivileged processes cannot attach with ptrace; failure
 * returns errno's error.
 */
#include <sys/prctl.h>

#include <cerrno>

#include "platform/hardening.h"

namespace platform {

common::Result<> forbidAttaching() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return std::unexpected(common::Error::FromErrno(errno));
  return {};
}

}  // namespace platform
