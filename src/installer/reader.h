#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <span>

#include "common/context.h"
#include "common/error.h"

namespace installer {

// The buffer through which a file is copied from a Reader, in the download and the extraction.
inline constexpr std::size_t CopyBuffer = 256 * 1024;

// A source of bytes read in pieces. A read of 0 bytes into a non-empty buffer means the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual common::Result<std::size_t> Read(std::span<char> buffer) = 0;
};

// Stops reading once the operation is cancelled or its deadline has passed: each read asks
// `ctx` first and then reads from `reader`.
struct contextReader final : Reader {
  contextReader(common::Context::Ptr c, Reader& r) : ctx(std::move(c)), reader(r) {}
  common::Result<std::size_t> Read(std::span<char> buffer) override {
    if (auto live = ctx->Err(); !live) return std::unexpected(live.error());
    return reader.Read(buffer);
  }
  common::Context::Ptr ctx;
  Reader& reader;
};

}  // namespace installer
