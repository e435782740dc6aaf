// Arbitrary bytes from a CLI connection into a running relay session. The relay listens on
// 127.0.0.1:17862 with the key below (the seeds in relay_corpus/ use both, so the fuzzer starts
// past the gate) and forwards to a closed port, so admitted requests end in the network problem.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "relay/server.h"

namespace {

constexpr unsigned short port = 17862;

void startOnce() {
  static auto server = relay::start("127.0.0.1:17862", "https://127.0.0.1:9/v1", "sk-orv-fuzz",
                                    "fuzz-key-0123456789abcdefghijklmnopqrstuv", nullptr);
  if (!server) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  startOnce();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The relay must answer or hang up; a session that neither does within its 5 s header
  // deadline (plus slack) is wedged.
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 8000) <= 0) std::abort();
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(fd);
  return 0;
}
