#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "shell/network_watch.h"

namespace shell {

networkWatch::~networkWatch() {
  if (fd_ >= 0) ::close(fd_);
}

common::Result<> networkWatch::open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int err = errno;
    ::close(fd);
    return common::Fail(common::Error::FromErrno(err));
  }
  fd_ = fd;
  return {};
}

void networkWatch::drain() {
  std::array<char, 8192> news{};
  // Non-blocking: ends once nothing more has arrived. A full queue (ENOBUFS) says only that
  // much changed, which is news enough.
  while (::recv(fd_, news.data(), news.size(), 0) > 0 || errno == ENOBUFS) {
  }
}

}  // namespace shell
