#include "platform/credentials_kernel.h"

#include <keyutils.h>

#include <cstdlib>
#include <memory>

#include "platform/credentials.h"

namespace platform::kernel {
namespace {

constexpr const char* keyType = "user";

// One key per home, so that two homes of one account (and tests side by side) keep their own.
std::string description() {
  const char* home = std::getenv("HOME");
  return std::string("orvane:upstream-token-v1:") + (home != nullptr ? home : "");
}

// The persistent keyring of the calling user, linked into this process's keyring so that the
// process possesses it (and the keys in it) for reading.
key_serial_t persistent() { return keyctl_get_persistent(-1, KEY_SPEC_PROCESS_KEYRING); }

}  // namespace

bool Available() { return persistent() >= 0; }

common::Result<std::string> GetToken() {
  const key_serial_t ring = persistent();
  if (ring < 0) return common::Fail(std::string(errTokenRead));
  const std::string name = description();
  const key_serial_t key = keyctl_search(ring, keyType, name.c_str(), 0);
  if (key < 0) return common::Fail(TokenMissing());
  void* raw = nullptr;
  const long length = keyctl_read_alloc(key, &raw);
  const std::unique_ptr<void, decltype(&std::free)> buffer(raw, &std::free);
  if (length < 0) return common::Fail(std::string(errTokenRead));
  if (length == 0) return common::Fail(TokenMissing());
  return std::string(static_cast<const char*>(raw), static_cast<std::size_t>(length));
}

common::Result<> SaveToken(const std::string& token) {
  if (token.size() < 10) return common::Fail(std::string(errTokenInvalid));
  const key_serial_t ring = persistent();
  if (ring < 0) return common::Fail(std::string(errTokenSave));
  // add_key replaces the payload of a key with the same type and description.
  const std::string name = description();
  if (add_key(keyType, name.c_str(), token.data(), token.size(), ring) < 0) {
    return common::Fail(std::string(errTokenSave));
  }
  return {};
}

}  // namespace platform::kernel
