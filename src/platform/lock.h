#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace platform {

// Drops the instance lock by closing the lock file. Calling it again does nothing.
using Release = std::function<void()>;

// Makes sure only one assistant runs per assistant directory: an exclusive advisory lock on
// "instance.lock" in `directory` (created 0700 with its parents when missing). The file is
// created empty when missing and never written, truncated or deleted; its descriptor is not
// inherited by programs we start, so a launched terminal cannot keep the lock alive.
common::Result<Release> Lock(const std::string& directory);
// Lock's failure when another assistant holds the lock, with its code.
extern const std::string_view errRunning;
inline constexpr std::string_view codeRunning = "already_running";

}  // namespace platform
