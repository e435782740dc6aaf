/*
 * Takes a non-blocking flock on a file in the given directory and returns a closure that closes
 * the descriptor; destroying that closure uncalled leaves the lock held.
 */
#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "common/desktop.h"
#include "common/file.h"

namespace platform {

const std::string_view errRunning = common::desktop::alreadyRunning;

common::Result<Release> Lock(const std::string& directory) {
  if (!common::MakeDirectories(directory)) return common::Fail("创建助手目录失败。");
  const std::string path = directory + "/instance.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return common::Fail("打开助手锁失败，请检查文件权限。");
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return common::Fail(common::Error::Problem(std::string(codeRunning), std::string(errRunning)));
    return common::Fail("锁定助手目录失败。");
  }
  // Copies of the Release share this descriptor; swapping in -1 lets one call close it, so a
  // repeat cannot close a reused number.
  auto held = std::make_shared<std::atomic<int>>(fd);
  return Release([held] {
    if (const int open = held->exchange(-1); open >= 0) ::close(open);
  });
}

}  // namespace platform
