/*
 * Reads and removes files for the callers' steps, and makes sortable time names. Both file
 * operations ask the fault point first and return its error number as if the system had failed.
 */
#include "codex/files.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/file.h"

namespace codex {

using common::Error;
using common::Fail;
using common::Result;

Result<fileState> readRegular(const std::string& path, std::size_t limit) {
  if (int err = common::FaultPoint("read", path)) return std::unexpected(Error::FromErrno(err));
  auto content = common::ReadRegular(path, limit);
  if (content) return fileState{std::move(*content), true};
  // Only absence becomes a success; other errors pass through, so an unreadable file is not
  // mistaken for a missing one.
  if (content.error().SystemError() == std::errc::no_such_file_or_directory) return fileState{};
  return std::unexpected(content.error());
}

std::string timeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // Fifteen characters and the terminator.
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
  return text;
}

Result<> removeFile(const std::string& path) {
  if (int err = common::FaultPoint("remove", path)) return std::unexpected(Error::FromErrno(err));
  if (::unlink(path.c_str()) != 0) return std::unexpected(Error::FromErrno(errno));
  return {};
}

}  // namespace codex
