#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace testing_doctor {

// Another program on a port: it answers every connection with `answer`, or, when that is
// empty, accepts and never says a word (a TLS handshake then never completes).
class Squatter {
 public:
  Squatter(unsigned short port, std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        held_.push_back(c);
        if (answer_.empty()) continue;
        char buffer[4096];
        (void)::read(c, buffer, sizeof buffer);
        (void)::write(c, answer_.data(), answer_.size());
        ::shutdown(c, SHUT_WR);
      }
    });
  }
  ~Squatter() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }

 private:
  int fd_ = -1;
  std::string answer_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace testing_doctor
