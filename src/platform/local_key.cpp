#include "platform/local_key.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "common/base64.h"

namespace platform {

common::Result<std::string> NewLocalKey() {
  std::array<char, 32> bytes{};
  // getentropy draws from the kernel's generator and fails instead of returning weak bytes.
  if (::getentropy(bytes.data(), bytes.size()) != 0) return common::Fail(common::Error::FromErrno(errno));
  return common::Base64URLEncode(std::string_view(bytes.data(), bytes.size()));
}

}  // namespace platform
