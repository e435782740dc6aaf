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

#include "common/file.h"
#include "common/scope.h"
#include "common/thread.h"

namespace platform {
namespace {

// A summons is one byte each way: the ask, and the running assistant's yes. An errand is its
// byte, the command's words and a line feed; the yes comes when it is taken, then the exit status
// as a digit and the text, until the running assistant closes.
constexpr char ask = 's';
constexpr char errand = 'e';
constexpr char yes = 'y';
// The longest errand: a command's name and its options.
constexpr std::size_t maxRequest = 256;
// How long an errand may take once taken: a connect checks the line first (15 s at most).
constexpr int resultMilliseconds = 60000;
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
                                                                       std::function<void()> show, ErrandFunc errand) {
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
  std::unique_ptr<SummonListener> l(new SummonListener(fd, a->sun_path, std::move(show), std::move(errand)));
  auto thread = common::NewThread<std::jthread>([raw = l.get()] { raw->run(); });
  if (!thread) return std::unexpected(thread.error());
  l->thread_ = std::move(*thread);
  return l;
}

SummonListener::SummonListener(int fd, std::string path, std::function<void()> show, ErrandFunc errand)
    : fd_(fd), path_(std::move(path)), show_(std::move(show)), errand_(std::move(errand)) {}

// An errand is carried out here, on the listener's thread: callers wait meanwhile, as one
// action at a time is all the assistant takes anyway.
void SummonListener::answer(int fd, const std::string& request) {
  if (request == std::string(1, ask)) {
    if (!show_) return;
    show_();
    (void)::write(fd, &yes, 1);
    return;
  }
  if (!errand_ || request.size() < 2 || request[0] != errand || !request.ends_with('\n')) return;
  if (::write(fd, &yes, 1) != 1) return;
  const ErrandAnswer a = errand_(request.substr(1, request.size() - 2));
  const std::string reply = std::to_string(std::clamp(a.status, 0, 9)) + a.text;
  (void)common::WriteAll(fd, reply);
}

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
      char request[maxRequest];
      const ssize_t n = ready[i + 1].revents != 0 ? ::read(c.fd, request, sizeof request) : 0;
      if (n > 0) answer(c.fd, std::string(request, static_cast<std::size_t>(n)));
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

namespace {

// Connects to the running assistant on `directory`, sends `request` and waits for its yes: the
// connected socket, or -1.
int asked(const std::string& directory, const std::string& request) {
  const auto a = addressIn(directory);
  if (!a) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) == 0 && common::WriteAll(fd, request) &&
      ::poll(&p, 1, answerMilliseconds) == 1 && ::read(fd, &c, 1) == 1 && c == yes) {
    return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace

bool Summon(const std::string& directory) {
  const int fd = asked(directory, std::string(1, ask));
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<ErrandAnswer> Errand(const std::string& directory, const std::string& words) {
  if (words.size() + 2 > maxRequest) return std::nullopt;
  const int fd = asked(directory, errand + words + "\n");
  if (fd < 0) return std::nullopt;
  const common::ScopeExit closeFd([fd] { ::close(fd); });
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(resultMilliseconds);
  for (char buf[4096];;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  if (reply.empty() || reply[0] < '0' || reply[0] > '9') return std::nullopt;
  return ErrandAnswer{reply[0] - '0', reply.substr(1)};
}

}  // namespace platform
