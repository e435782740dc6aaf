/*
 * Takes and gives up the instance lock on real directories below a fresh TempDir, all from one
 * process. A successful platform::Lock yields a callable that releases it, and a refusal yields an
 * error whose text is compared word for word. The tests follow the lock from creating its
 * directory and file, through refusal while it is held, to the two failures that come before any
 * lock is taken.
 */
#include "platform/lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace {

using support::TempDir;

constexpr const char* alreadyRunning = "连接助手已经运行，请使用系统托盘图标。";

TEST(Lock, CreatesTheDirectoryOwnerOnlyAndAnEmptyLockFile) {
  TempDir dir;
  // With the mask cleared, the modes checked below come from Lock itself. A mask of 077 would turn
  // a requested 0777 into 0700 and hide the mistake.
  const ::mode_t old = ::umask(0);
  auto release = platform::Lock(dir / "Orvane/ConnectionAssistant");
  ::umask(old);
  ASSERT_TRUE(release) << release.error().Message();
  EXPECT_EQ(support::mode(dir / "Orvane"), 0700u);
  EXPECT_EQ(support::mode(dir / "Orvane/ConnectionAssistant"), 0700u);
  EXPECT_EQ(support::mode(dir / "Orvane/ConnectionAssistant/instance.lock"), 0600u);
  EXPECT_EQ(support::readFile(dir / "Orvane/ConnectionAssistant/instance.lock"), "");
  (*release)();
}

TEST(Lock, SecondLockOnTheSameDirectoryIsRefusedUntilTheFirstIsReleased) {
  TempDir dir;
  auto first = platform::Lock(dir.path());
  ASSERT_TRUE(first);
  // A POSIX record lock would be granted again to the same process, so this needs one that also
  // excludes a second call here.
  const auto second = platform::Lock(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), alreadyRunning);

  (*first)();
  (*first)();  // a second release must not close a descriptor that is no longer ours
  auto third = platform::Lock(dir.path());
  ASSERT_TRUE(third) << third.error().Message();
  (*third)();
}

TEST(Lock, AnotherDirectoryIsIndependent) {
  TempDir dir;
  auto first = platform::Lock(dir / "a");
  auto second = platform::Lock(dir / "b");
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
}

TEST(Lock, ExistingLockFileWithContentIsLeftUntouched) {
  TempDir dir;
  support::writeFile(dir / "instance.lock", "pid 4242\n");
  ::chmod((dir / "instance.lock").c_str(), 0644);
  struct stat before {};
  ::stat((dir / "instance.lock").c_str(), &before);
  {
    auto release = platform::Lock(dir.path());
    ASSERT_TRUE(release) << release.error().Message();
    // The refused attempt runs before the comparison too, so neither outcome may touch the file.
    EXPECT_FALSE(platform::Lock(dir.path()));
    (*release)();
  }
  struct stat after {};
  ASSERT_EQ(::stat((dir / "instance.lock").c_str(), &after), 0);
  EXPECT_EQ(support::readFile(dir / "instance.lock"), "pid 4242\n");
  EXPECT_EQ(support::mode(dir / "instance.lock"), 0644u);
  // Rewriting the same bytes would pass the content check but move this time.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

struct failure {
  const char* name;
  const char* setUp;  // what stands in the way, relative to the temporary directory
  const char* message;
};

class LockFailure : public ::testing::TestWithParam<failure> {};

TEST_P(LockFailure, GivesItsMessage) {
  TempDir dir;
  const std::string what = GetParam().setUp;
  // Each obstacle stops a different step, and stops root too, which permission bits would not.
  if (what == "file") support::writeFile(dir / "assistant", "not a directory");
  if (what == "lock is a directory") {
    ::mkdir((dir / "assistant").c_str(), 0700);
    ::mkdir((dir / "assistant/instance.lock").c_str(), 0700);
  }
  const auto release = platform::Lock(dir / "assistant");
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().Message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Cases, LockFailure,
                         ::testing::Values(failure{"DirectoryIsAFile", "file", "创建助手目录失败。"},
                                           failure{"LockFileIsADirectory", "lock is a directory",
                                                   "打开助手锁失败，请检查文件权限。"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
