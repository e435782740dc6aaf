#pragma once

#include <memory>
#include <string>

namespace support {

// An HTTP/2 upstream over TLS with the test certificate that answers the first request's headers
// at once, then reads and drops every byte but never opens the flow-control window: an upload to
// it stops after the first 65,535 bytes while its TCP connection stays writable. One connection.
class ShutWindowUpstream {
 public:
  ShutWindowUpstream();
  ~ShutWindowUpstream();
  ShutWindowUpstream(const ShutWindowUpstream&) = delete;
  ShutWindowUpstream& operator=(const ShutWindowUpstream&) = delete;

  // The base URL of a line on this upstream.
  std::string line() const;

 private:
  struct Server;  // in the support library, so the tests that use it do not compile Asio
  std::unique_ptr<Server> server_;
};

}  // namespace support
