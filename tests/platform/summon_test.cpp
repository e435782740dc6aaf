#include "platform/summon.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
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

}  // namespace
