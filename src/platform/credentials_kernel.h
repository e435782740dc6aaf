#pragma once

// The token in the kernel's per-user persistent keyring (keyutils), for sessions without a
// desktop keyring (SSH, WSL, servers). The kernel keeps it in memory only, until a reboot or
// until it has not been used for a few days; it never reaches a file.

#include <string>

#include "common/error.h"

namespace platform::kernel {

// Whether this kernel offers the persistent keyring to this process.
bool Available();
common::Result<std::string> GetToken();
common::Result<> SaveToken(const std::string& token);

}  // namespace platform::kernel
