// The kernel's tcp_info with its byte counters (Linux 4.19 on); the build picks this file when
// <linux/tcp.h> offers them. Kept apart from the rest: that tcp_info and the C library's older
// one, which Asio's headers bring in, cannot share a translation unit.
#include "relay/socket_written.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace relay {

std::int64_t socketWritten(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent) {
    return -1;
  }
  return static_cast<std::int64_t>(info.tcpi_bytes_sent + info.tcpi_notsent_bytes);
}

}  // namespace relay
