#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace codex {

// File steps shared by the configuration file and the environment file, each a fault point.

// A file of the user's as read: a missing file reads as not existing and empty.
struct fileState {
  std::string content;
  bool exists = false;
};

// Reads the regular file at `path`. Anything else there (a symbolic link, a directory, a device,
// a pipe) fails: the assistant never reads, replaces or removes such an entry. So does a file
// larger than `limit` bytes (EFBIG).
common::Result<fileState> readRegular(const std::string& path, std::size_t limit = SIZE_MAX);

// Removes the file at `path`; the system's error otherwise.
common::Result<> removeFile(const std::string& path);

// The time now (UTC) as "YYYYmmdd-HHMMSS", for names that sort as their times do.
std::string timeStamp();

// A record's byte string as text: empty when absent.
inline std::string_view bytes(const common::Bytes& b) { return b ? std::string_view(*b) : std::string_view(); }

// The content of a file as a record's byte string: absent when the file does not exist.
inline common::Bytes contentOf(const fileState& file) {
  return file.exists ? common::Bytes(file.content) : std::nullopt;
}

}  // namespace codex
