#pragma once

// A plain HTTP/1.1 client on a loopback socket, as raw as the tests need: requests are written
// byte for byte and every read is bounded by a deadline, so a wedged relay fails a test
// instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_relay {

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false;  // the whole message arrived

  std::optional<std::string> header(std::string_view name) const;
};

class Client {
 public:
  explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Some bytes, or nothing at the end of the stream, an error or the deadline.
  std::string receive(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
      timedOut_ = true;
      return {};
    }
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  bool timedOut() const { return timedOut_; }

  // Bytes until `text` has arrived (true) or the stream ends or the deadline passes (false).
  bool receiveUntil(std::string_view text, std::string& got, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    while (got.find(text) == std::string::npos) {
      const std::string more = receive(wait);
      if (more.empty()) return false;
      got += more;
    }
    return true;
  }

  // One answer, parsed as it arrives; incomplete when the relay cuts the connection.
  Answer read(std::chrono::milliseconds wait = std::chrono::seconds(10));

  // True when the relay has closed the connection (within the deadline).
  bool closedByPeer(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  bool timedOut_ = false;
  std::string pending_;
};

// One chunk of a chunked body.
inline std::string chunk(std::string_view data) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// A request as the CLI would send it; `extra` lines end in "\r\n".
inline std::string request(std::string_view method, std::string_view target, std::string_view host,
                           std::string_view auth, std::string_view extra = {}, std::string_view body = {}) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
  if (!auth.empty()) r += "Authorization: " + std::string(auth) + "\r\n";
  r += extra;
  if (method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

}  // namespace testing_relay
