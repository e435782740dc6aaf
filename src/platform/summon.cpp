#include "platform/summon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "common/scope.h"
#include "common/thread.h"

namespace platform {
namespace {

// A summons is one byte each way: the ask, and the running assistant's yes.
constexpr char ask = 's';
constexpr char yes = 'y';
// How long a second start waits for the running assistant's yes.
constexpr int answerMilliseconds = 2000;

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
  for (;;) {
    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down, or out of descriptors: the second start falls back to its alert
    }
    const common::ScopeExit closePeer([peer] { ::close(peer); });
    ucred who{};
    socklen_t size = sizeof who;
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &who, &size) != 0 || who.uid != ::getuid()) continue;
    pollfd p{peer, POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, answerMilliseconds) != 1 || ::read(peer, &c, 1) != 1 || c != ask) continue;
    show_();
    (void)::write(peer, &yes, 1);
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
