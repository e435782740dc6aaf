/*
 * Runs a blocking HTTPS server that turns each parsed request into an UpstreamRequest, records it,
 * hands it to the test's handler and writes the returned steps as raw bytes. The accept loop has
 * its own thread and starts the connection threads; mu_ guards the recorded requests and open
 * descriptors they share with the test. Teardown joins the accept thread first, so no connection
 * can be added while the remaining sockets are shut down and their threads joined.
 */
#include "support/tls_upstream.h"

#include <sys/socket.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace support {

std::vector<std::string> UpstreamRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (boost::beast::iequals(n, boost::beast::string_view(name.data(), name.size()))) out.push_back(v);
  }
  return out;
}

// One thread per connection; the destructor cuts every connection and joins.
struct TlsUpstream::Server {
  Server(Handler handler, unsigned short port, const std::string& certs)
      : handler_(std::move(handler)), ssl_(boost::asio::ssl::context::tls_server) {
    ssl_.use_certificate_chain_file(certs + "/server.pem");
    ssl_.use_private_key_file(certs + "/server.key", boost::asio::ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    // Lets a fixed port be bound again while closed connections of an earlier server still linger
    // in TIME_WAIT.
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), port});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~Server() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptThread_.join();
    {
      // Held for the shutdowns alone: serve() takes mu_ on its way out, so keeping it through the
      // joins below would deadlock.
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connThreads_) t.join();
  }

  void acceptLoop() {
    while (!stopping_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec || stopping_) return;
      ++connections_;
      std::lock_guard lock(mu_);
      // The descriptor is noted before the socket is moved into the thread, and under the lock, so
      // serve() cannot erase it before it is listed.
      fds_.push_back(sock.native_handle());
      connThreads_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket sock) {
    namespace http = boost::beast::http;
    boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream(std::move(sock), ssl_);
    boost::system::error_code ec;
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    // Outlives the loop's rounds because a read may take in bytes of the next request on the same
    // connection.
    boost::beast::flat_buffer buffer;
    while (!ec && !stopping_) {
      http::request_parser<http::string_body> parser;
      // Lifts Beast's default limit on request bodies, so large uploads are recorded whole.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      http::read(stream, buffer, parser, ec);
      if (ec) break;
      const auto& msg = parser.get();
      UpstreamRequest req{std::string(msg.method_string()), std::string(msg.target()), {}, msg.body()};
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      {
        std::lock_guard lock(mu_);
        // Recorded before the handler runs, so a test can see the request while its answer is
        // still held back.
        requests_.push_back(req);
      }
      // Called without the lock; with several connections open, handlers can run at the same time.
      const Reply reply = handler_(req);
      for (const auto& step : reply.steps) {
        // Runs even when the step has no bytes, so a step can be a pure wait.
        if (step.before) step.before();
        boost::asio::write(stream, boost::asio::buffer(step.bytes), ec);
        if (ec) break;
      }
      if (reply.close) break;
    }
    const int fd = stream.next_layer().native_handle();
    ::shutdown(fd, SHUT_RDWR);
    // Forgotten before the socket closes, so the destructor never touches a reused descriptor.
    std::lock_guard lock(mu_);
    std::erase(fds_, fd);
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<UpstreamRequest> requests_;
  std::vector<int> fds_;
  std::vector<std::thread> connThreads_;
  std::thread acceptThread_;
};

TlsUpstream::TlsUpstream(Handler handler, unsigned short port, std::string certs)
    : server_(std::make_unique<Server>(std::move(handler), port, certs)) {}

TlsUpstream::~TlsUpstream() = default;

unsigned short TlsUpstream::port() const { return server_->port_; }

std::vector<UpstreamRequest> TlsUpstream::requests() const {
  std::lock_guard lock(server_->mu_);
  return server_->requests_;
}

int TlsUpstream::connections() const { return server_->connections_; }

}  // namespace support
