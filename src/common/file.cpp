/*
 * Reads and writes files through POSIX calls, and turns errno into Error values that keep the code
 * for callers to decide by. AtomicWrite makes the directory, fills a randomly named temporary file
 * beside the target and renames it over the target. Reading comes in layers: ReadRecord adds
 * sentences for the user to ReadRegular, which checks what it opened and then shares ReadAll with
 * ReadFile. The functions with fault points share one hook, and an errno value from it makes the
 * step fail as if the system had.
 */
#include "common/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <random>

namespace common {
namespace {

// Built on first use and empty until SetFaultHook is called; an empty hook lets the steps go
// ahead.
FaultHook& faultHook() {
  static FaultHook hook;
  return hook;
}

Result<> systemFailure(int err) { return std::unexpected(Error::FromErrno(err)); }

// AtomicWrite's temporary files: this prefix and a random 32-bit number in decimal.
constexpr std::string_view temporaryPrefix = ".orvane-";
// The largest 32-bit number, 4294967295, has ten digits.
constexpr std::size_t maxTemporaryDigits = 10;

std::string temporaryName(std::uint32_t number) { return std::string(temporaryPrefix) + std::to_string(number); }

// ".orvane-17" passes; the bare prefix, an eleventh digit or any other character, as in
// ".orvane-17.bak", rules a name out.
bool isTemporaryName(std::string_view name) {
  if (!name.starts_with(temporaryPrefix)) return false;
  name.remove_prefix(temporaryPrefix.size());
  return !name.empty() && name.size() <= maxTemporaryDigits &&
         std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Goes up before it goes down: for "a/b/c" with only "a" present, the calls recurse to "a", which
// returns at the stat, then make "a/b" and "a/b/c" as they unwind. Directories made before a later
// failure are left in place.
Result<> MakeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return systemFailure(ENOTDIR);
  }
  // Only a missing entry leads to creation; a denied search or a file in the middle of the path
  // ends here.
  if (errno != ENOENT) return systemFailure(errno);
  const auto slash = dir.find_last_of('/');
  // The recursion stops at a name without a slash and at children of the root, where slash is 0.
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MakeDirectories(dir.substr(0, slash)); !r) return r;
  }
  if (int err = FaultPoint("mkdir", dir)) return systemFailure(err);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Another process may have made it since the stat. A trailing slash also ends here: for "a/b/"
    // the recursion has already made "a/b".
    if (errno == EEXIST) return {};
    return systemFailure(errno);
  }
  // mkdir's mode passes through the creation mask; the promise is 0700 regardless.
  if (::chmod(dir.c_str(), 0700) != 0) return systemFailure(errno);
  return {};
}

namespace {

// "a/b" gives "a", a bare name gives ".", and "/x" gives "/", which would otherwise come out
// empty.
std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void RemoveStrayTemporaries(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct closeDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  // From here closedir also closes fd, so it is closed by hand only when fdopendir fails, and it
  // stays usable in the loop while entries lives.
  const std::unique_ptr<DIR, closeDir> entries(::fdopendir(fd));
  if (!entries) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(entries.get())) {
    if (!isTemporaryName(entry->d_name)) continue;
    struct stat st {};
    // Relative to the open directory and without following a link. unlinkat never follows one
    // either and refuses a directory, so whatever is swapped in between, nothing outside `dir`
    // is touched.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(fd, entry->d_name, 0);
    }
  }
}

Result<std::string> ReadAll(int fd) {
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno(errno));
    }
    content.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadLine(int fd, std::size_t cap, std::chrono::milliseconds patience) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole line, so a writer that sends a byte at a time cannot extend it.
  const auto deadline = Clock::now() + patience;
  std::string line;
  char buf[4096];
  while (line.size() < cap) {
    // Rounded up, so that a remaining 0.4 ms becomes a 1 ms poll and not an early timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(Error::FromErrno(ETIMEDOUT));
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return std::unexpected(Error::FromErrno(errno));
    // An interruption or an elapsed poll goes round again, where the time left is worked out
    // afresh and ETIMEDOUT is decided.
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(Error::FromErrno(errno));
    }
    const std::string_view got(buf, static_cast<std::size_t>(n));
    const auto end = got.find('\n');
    // Without a line end, end is npos and the room left decides. With cap 10, six bytes held and
    // "abcdef\n" read, end is 6 and the room 4, so four bytes are kept.
    line.append(got.substr(0, std::min(end, cap - line.size())));
    if (end != std::string_view::npos) break;
  }
  return line;
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::FromErrno(errno));
  auto content = ReadAll(fd);
  ::close(fd);
  return content;
}

Result<std::string> ReadRegular(const std::string& path, std::size_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(Error::FromErrno(errno));
  // ReadRecord treats the two codes differently: EINVAL gets the sentence that names the file,
  // EISDIR the caller's own.
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::FromErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  // The entry may be swapped between the look and the open: never follow a link, never block
  // on a pipe, and check again what was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::FromErrno(errno));
  // The branches below set this rather than return, so the descriptor is closed in one place.
  Result<std::string> result;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(Error::FromErrno(errno));
  } else if (!S_ISREG(st.st_mode)) {
    result = std::unexpected(Error::FromErrno(EINVAL));
  } else if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    result = std::unexpected(Error::FromErrno(EFBIG));
  } else {
    result = ReadAll(fd);
  }
  ::close(fd);
  return result;
}

Result<std::optional<std::string>> ReadRecord(const std::string& path, std::size_t limit,
                                              std::string_view failedRead) {
  const auto failed = [&](int err) {
    // ELOOP can come from the open in ReadRegular, when a link has taken the file's place since
    // the lstat.
    if (err == EINVAL || err == EFBIG || err == ELOOP) {
      return std::unexpected(Error("连接助手不读取 " + path + "：它不是普通文件，或大得不像助手写的记录。请将它移到别处后重试。",
                                   std::error_code(err, std::generic_category())));
    }
    return std::unexpected(Error(std::string(failedRead), std::error_code(err, std::generic_category())));
  };
  if (int err = FaultPoint("read", path)) return failed(err);
  auto text = ReadRegular(path, limit);
  if (text) return std::optional<std::string>(std::move(*text));
  // A missing file is a success with an empty optional, which keeps it apart from a file that
  // exists but is empty.
  if (text.error().SystemError() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  return failed(text.error().SystemError().value());
}

// After a short write only the rest is sent: 10 bytes with 4 accepted leaves the last 6. On
// failure a part may already have been written.
Result<> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemFailure(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void SetFaultHook(FaultHook hook) { faultHook() = std::move(hook); }

int FaultPoint(std::string_view step, const std::string& path) {
  const auto& hook = faultHook();
  return hook ? hook(step, path) : 0;
}

// The steps run as create, chmod, write, fsync, close, rename; an error skips the later ones
// except the close. The temporary file must lie in the target's own directory, since rename cannot
// cross file systems.
Result<> AtomicWrite(const std::string& path, std::string_view data) {
  const std::string dir = directoryOf(path);
  if (auto r = MakeDirectories(dir); !r) return r;

  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string temp;
  int fd = -1;
  for (;;) {
    temp = (dir == "/" ? "" : dir) + "/" + temporaryName(static_cast<std::uint32_t>(rng()));
    if (int err = FaultPoint("create", path)) return systemFailure(err);
    // O_EXCL refuses any existing entry, a link included, so the file is a new one; a taken name
    // only draws another number.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) return systemFailure(errno);
  }

  // The creation mask may have cut open's mode, so 0600 is set again on the descriptor. From here
  // err holds the first failure and control still reaches the close and the unlink.
  int err = FaultPoint("chmod", path);
  if (err == 0 && ::fchmod(fd, 0600) != 0) err = errno;
  if (err == 0) err = FaultPoint("write", path);
  if (err == 0) {
    if (auto written = WriteAll(fd, data); !written) err = written.error().SystemError().value();
  }
  // Flushed before the rename, or a power loss could leave the target's name on a file whose data
  // never reached the disk.
  if (err == 0) {
    err = FaultPoint("fsync", path);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
  }
  int closeErr = FaultPoint("close", path);
  // Runs whatever happened before, so the descriptor is not leaked. Its error is reported only
  // when the earlier steps succeeded.
  if (::close(fd) != 0 && closeErr == 0) closeErr = errno;

  Result<> result;
  if (err != 0) {
    result = systemFailure(err);
  } else if (closeErr != 0) {
    result = systemFailure(closeErr);
  } else if (const int renameErr = FaultPoint("rename", path)) {
    result = systemFailure(renameErr);
  } else if (::rename(temp.c_str(), path.c_str()) != 0) {  // onto the target in one step
    result = systemFailure(errno);
  }
  if (!result) ::unlink(temp.c_str());  // after a successful rename the name is gone already
  return result;
}

void RaiseFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    // A process may raise its soft limit up to the hard one without privileges; a refusal is
    // ignored.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace common
