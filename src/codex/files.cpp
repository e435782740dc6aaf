#include "codex/files.h"

#include <fcntl.h>
#include <sys/stat.h>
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
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return fileState{};
    return std::unexpected(Error::FromErrno(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::FromErrno(EINVAL));
  // The entry may be swapped between the look and the open: never follow a link, never block
  // on a pipe, and check again what was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::FromErrno(errno));
  Result<fileState> result;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(Error::FromErrno(errno));
  } else if (!S_ISREG(st.st_mode)) {
    result = std::unexpected(Error::FromErrno(EINVAL));
  } else if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    result = std::unexpected(Error::FromErrno(EFBIG));
  } else if (auto content = common::ReadAll(fd)) {
    result = fileState{std::move(*content), true};
  } else {
    result = std::unexpected(content.error());
  }
  ::close(fd);
  return result;
}

std::string timeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
  return text;
}

Result<> removeFile(const std::string& path) {
  if (int err = common::FaultPoint("remove", path)) return std::unexpected(Error::FromErrno(err));
  if (::unlink(path.c_str()) != 0) return std::unexpected(Error::FromErrno(errno));
  return {};
}

Result<std::optional<std::string>> readRecord(const std::string& path, const std::string& failedRead) {
  if (int err = common::FaultPoint("read", path)) {
    return Fail(Error(failedRead, std::error_code(err, std::generic_category())));
  }
  auto text = common::ReadFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().SystemError() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  return Fail(Error(failedRead, text.error().SystemError()));
}

}  // namespace codex
