#pragma once

#include <string>

#include "common/error.h"

namespace platform {

// The user's service token lives in the system's keyring, never in a file of ours. One item,
// found by its service and account alone; the label is only what the user sees and is set when
// the item is created. Both calls block and may wait on the system's own unlock prompt.

// The saved token, byte for byte as stored (no trimming).
common::Result<std::string> GetToken();

// Stores `token`, replacing the secret of an existing item and leaving its label as it is.
// A failed save leaves an earlier item unchanged.
common::Result<> SaveToken(const std::string& token);

}  // namespace platform
