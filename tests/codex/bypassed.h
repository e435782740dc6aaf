#pragma once

#include <expected>

#include "codex/env.h"
#include "common/error.h"

namespace codex_test {

// Whether Codex's environment file carries the assistant's lines now, read as Env reads it.
inline common::Result<bool> bypassed(const codex::Env& env) {
  const auto content = env.Content();
  if (!content) return std::unexpected(content.error());
  return codex::Env::Carries(*content);
}

}  // namespace codex_test
