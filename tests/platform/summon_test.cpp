#include "platform/summon.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// A caller of the user's own that connects to the socket and says nothing.
int silentCaller(const std::string& directory) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = directory + "/instance.sock";
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Callers that connect and stay silent hold up nobody: a real second start right behind them is
// answered, and its window shown.
TEST(Summon, SilentCallersDoNotHoldUpTheNextStart) {
  support::TempDir dir;
  std::atomic<int> shown{0};
  auto listener = platform::SummonListener::Listen(dir.path(), [&shown] { ++shown; });
  ASSERT_TRUE(listener);
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(silentCaller(dir.path()));

  EXPECT_TRUE(platform::Summon(dir.path()));
  EXPECT_EQ(shown.load(), 1);
  for (const int fd : silent) ::close(fd);
}

// An errand is carried out by the listener's handler and its answer comes back whole; a running
// assistant without a handler, or none at all, leaves the caller to its own refusal.
TEST(Errand, TheAnswerComesBackAndNoListenerMeansNone) {
  support::TempDir dir;
  EXPECT_FALSE(platform::Errand(dir.path(), "restore"));
  std::vector<std::string> asked;
  auto listener = platform::SummonListener::Listen(dir.path(), {}, [&asked](const std::string& words) {
    asked.push_back(words);
    return platform::ErrandAnswer{words == "restore" ? 0 : 1, "第一行\n第二行 " + words};
  });
  ASSERT_TRUE(listener);
  const auto restored = platform::Errand(dir.path(), "restore");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->status, 0);
  EXPECT_EQ(restored->text, "第一行\n第二行 restore");
  const auto refused = platform::Errand(dir.path(), "connect --line mainland --model gpt-x");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 1);
  EXPECT_EQ(asked, (std::vector<std::string>{"restore", "connect --line mainland --model gpt-x"}));
  // No window to show: a summons is not answered, so the second start says it is refused.
  EXPECT_FALSE(platform::Summon(dir.path()));
}

// Another user reaching the socket (here: a directory others may pass through) gets no answer,
// and nothing is carried out.
TEST(Errand, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  support::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  std::atomic<int> carried{0};
  auto listener = platform::SummonListener::Listen(dir.path(), [&carried] { ++carried; }, [&carried](const std::string&) {
    ++carried;
    return platform::ErrandAnswer{0, "done"};
  });
  ASSERT_TRUE(listener);
  const std::string path = dir.path() + "/instance.sock";
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  // The child takes only system calls: the test's other threads may hold locks it would need.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
    static const char request[] = "erestore\n";
    if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != sizeof request - 1) ::_exit(0);  // closed on it already
    pollfd p{fd, POLLIN, 0};
    char answer = 0;
    ::_exit(::poll(&p, 1, 3000) == 1 && ::read(fd, &answer, 1) == 1 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(carried.load(), 0);
}

}  // namespace
