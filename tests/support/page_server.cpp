/*
 * Serves one HTML string from a loopback listener on a thread that the constructor starts once the
 * socket is listening, so a URL taken right after construction can be connected to. Connections
 * are handled one after another on that thread with blocking calls. Destruction sets stopping_,
 * shuts the listener down to wake a blocked accept, then joins.
 */
#include "support/page_server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace support {

struct PageServer::Server {
  explicit Server(std::string html) : html_(std::move(html)) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    // Port 0 lets the system pick a free port; url() reads the chosen one back from the listener.
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }

  void serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec || stopping_) return;
      const timeval idle{1, 0};
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
      boost::beast::flat_buffer buffer;
      http::request<http::empty_body> req;
      http::read(sock, buffer, req, ec);
      if (ec) continue;
      http::response<http::string_body> res(req.target() == "/" ? http::status::ok : http::status::not_found, 11);
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.set(http::field::connection, "close");
      if (req.target() == "/") res.body() = html_;
      // Writes the Content-Length from the body as it stands, so this must follow the body's
      // assignment; a 404 goes out with length 0.
      res.prepare_payload();
      http::write(sock, res, ec);
    }
  }

  std::string html_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

PageServer::PageServer(std::string html) : server_(std::make_unique<Server>(std::move(html))) {}
PageServer::~PageServer() = default;

std::string PageServer::url() const {
  return "http://127.0.0.1:" + std::to_string(server_->acceptor_.local_endpoint().port()) + "/";
}

}  // namespace support
