#pragma once

#include "common/file.h"

namespace support {

// Installs a file-system fault hook for the life of the object.
class FaultGuard {
 public:
  explicit FaultGuard(common::FaultHook hook) { common::SetFaultHook(std::move(hook)); }
  ~FaultGuard() { common::SetFaultHook(nullptr); }
  FaultGuard(const FaultGuard&) = delete;
  FaultGuard& operator=(const FaultGuard&) = delete;
};

}  // namespace support
