#pragma once

#include <string>

#include "common/error.h"

namespace platform {

// A fresh local key: 32 bytes from the system's cryptographic source in URL-safe Base64
// without padding (43 characters). The error is the system's own.
common::Result<std::string> NewLocalKey();

}  // namespace platform
