/*
 * Has the process refuse debuggers through PT_DENY_ATTACH, which it sets on itself; failure
 * returns errno's error.
 */
#include <sys/ptrace.h>
#include <sys/types.h>

#include <cerrno>

#include "platform/hardening.h"

namespace platform {

common::Result<> forbidAttaching() {
  if (::ptrace(PT_DENY_ATTACH, 0, nullptr, 0) != 0) return std::unexpected(common::Error::FromErrno(errno));
  return {};
}

}  // namespace platform
