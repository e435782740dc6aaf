#include "platform/summon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "common/scope.h"
#include "common/thread.h"

namespace platform {
namespace {

// A summons is one byte each way: the ask, and the running assistant's yes.
constexpr char ask = 's';
constexpr char yes = 'y';
// How long a second start waits for the running assistant's yes, and the listener for its ask.
constexpr int answerMilliseconds = 2000;
// Callers waiting for their ask at once; one more is closed at once.
constexpr std::size_t maxWaiting = 16;

// The socket's address in `directory`; nothing when the path does not fit one.
std::optional<sockaddr_un> addressIn(const std::string& directory) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = directory + "/instance.sock";
  if (path.size() >= sizeof a.sun_path) return std::nullopt;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

}  // namespace

common::Result<std::unique_ptr<SummonListener>> SummonListener::Listen(const std::string& directory,
                                                                       std::function<void()> show) {
  const auto a = addressIn(directory);
  if (!a) return common::Fail(common::Error::FromErrno(ENAMETOOLONG));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno));
  ::unlink(a->sun_path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0 || ::listen(fd, 4) != 0) {
    const int e = errno;
    ::close(fd);
    return common::Fail(common::Error::FromErrno(e));
  }
  std::unique_ptr<SummonListener> l(new SummonListener(fd, a->sun_path, std::move(show)));
  auto thread = common::NewThread<std::jthread>([raw = l.get()] { raw->run(); });
  if (!thread) return std::unexpected(thread.error());
  l->thread_ = std::move(*thread);
  return l;
}

SummonListener::SummonListener(int fd, std::string path, std::function<void()> show)
    : fd_(fd), path_(std::move(path)), show_(std::move(show)) {}

SummonListener::~SummonListener() {
  // Wakes the accept on this socket; the thread then sees the socket shut and ends.
  ::shutdown(fd_, SHUT_RDWR);
  thread_ = std::jthread();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void SummonListener::run() {
  using clock = std::chrono::steady_clock;
  // Callers that have not asked yet, each waited for side by side: one that stays silent holds
  // up nobody else.
  struct caller {
    int fd;
    clock::time_point until;
  };
  std::vector<caller> waiting;
  const common::ScopeExit closeWaiting([&waiting] {
    for (const caller& c : waiting) ::close(c.fd);
  });
  for (;;) {
    std::vector<pollfd> ready{{fd_, POLLIN, 0}};
    for (const caller& c : waiting) ready.push_back({c.fd, POLLIN, 0});
    int timeout = -1;
    if (!waiting.empty()) {
      const auto first = std::ranges::min(waiting, {}, &caller::until).until;
      timeout = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(first - clock::now()).count()));
    }
    if (::poll(ready.data(), ready.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const auto now = clock::now();
    // Each caller that asked, hung up or ran out of time is done with; the rest wait on.
    for (std::size_t i = waiting.size(); i-- > 0;) {
      const caller c = waiting[i];
      if (ready[i + 1].revents == 0 && now < c.until) continue;
      char ch = 0;
      if (ready[i + 1].revents != 0 && ::read(c.fd, &ch, 1) == 1 && ch == ask) {
        show_();
        (void)::write(c.fd, &yes, 1);
      }
      ::close(c.fd);
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (ready[0].revents == 0) continue;
    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down, or out of descriptors: the second start falls back to its alert
    }
    ucred who{};
    socklen_t size = sizeof who;
    if (waiting.size() >= maxWaiting || ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &who, &size) != 0 ||
        who.uid != ::getuid()) {
      ::close(peer);
      continue;
    }
    waiting.push_back({peer, clock::now() + std::chrono::milliseconds(answerMilliseconds)});
  }
}

bool Summon(const std::string& directory) {
  const auto a = addressIn(directory);
  if (!a) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const common::ScopeExit closeFd([fd] { ::close(fd); });
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0) return false;
  if (::write(fd, &ask, 1) != 1) return false;
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  return ::poll(&p, 1, answerMilliseconds) == 1 && ::read(fd, &c, 1) == 1 && c == yes;
}

}  // namespace platform
