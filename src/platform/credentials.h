#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace platform {

// The store's messages, the same on every platform.
extern const std::string_view errTokenRead;     // the keyring refused the read
extern const std::string_view errTokenMissing;  // no item, or an empty one
extern const std::string_view errTokenInvalid;  // under 10 bytes handed to SaveToken
extern const std::string_view errTokenSave;     // the keyring refused the add or the update
// errTokenMissing's code: callers tell the missing token by it, never by the text.
inline constexpr std::string_view codeTokenMissing = "token_missing";
inline common::Error TokenMissing() {
  return common::Error::Problem(std::string(codeTokenMissing), std::string(errTokenMissing));
}

// Where the token is kept on this machine.
enum class Keyring {
  desktop,  // the desktop's keyring (the Secret Service, the macOS Keychain)
  kernel,   // no desktop keyring: the kernel's per-user persistent keyring, until a reboot or a
            // few days unused
  none,     // neither: the token cannot be kept and must be given each time
};
// The keyring GetToken and SaveToken use now: the desktop's when the session has one, else the
// kernel's.
Keyring ActiveKeyring();
extern const std::string_view errNoKeyring;  // Keyring::none

// The user's service token lives in the system's keyring, never in a file of ours. One item,
// found by its service and account alone; the label is only what the user sees and is set when
// the item is created. Both calls block and may wait on the system's own unlock prompt.

// The saved token, byte for byte as stored (no trimming).
common::Result<std::string> GetToken();

// Stores `token`, replacing the secret of an existing item and leaving its label as it is.
// A failed save leaves an earlier item unchanged.
common::Result<> SaveToken(const std::string& token);

// The two in the keyring that ActiveKeyring gave: looking for a desktop keyring can cost a bus
// connection and a refused session each time (a session bus without a Secret Service), so a
// caller that also needs to know where the token is kept looks once.
common::Result<std::string> GetToken(Keyring keyring);
common::Result<> SaveToken(const std::string& token, Keyring keyring);

}  // namespace platform
