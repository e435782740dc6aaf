#pragma once

#include <memory>
#include <string>

namespace support {

// One HTML page over plain HTTP on 127.0.0.1 (a port of its own, so another origin than the
// relay), one connection at a time, each closed after its answer; other paths get 404, and idle
// sockets a browser opens ahead are dropped after a second.
class PageServer {
 public:
  explicit PageServer(std::string html);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string url() const;

 private:
  struct Server;  // in the support library, so the tests that use it do not compile Asio
  std::unique_ptr<Server> server_;
};

}  // namespace support
