// The benchmark's event generator: plain HTTP/1.1 on loopback behind nginx (which terminates
// TLS and offers HTTP/2). One thread per connection, keep-alive.
//   GET  /v1/models            a small model list
//   POST /v1/responses         200 SSE events "data: <stream>:<i>", one write each, 1 ms apart
//                              (<stream> is the request's X-Codex-Turn-State), then
//                              "data: <stream>:body=<bytes>:<FNV-1a of the request body>"
//   POST /v1/responses/compact 100 MB of body with a Content-Length
// Usage: event_server PORT
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "body_hash.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

void serve(tcp::socket sock) {
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  const std::string block(1 << 20, 'x');
  std::vector<char> piece(64 * 1024);
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(sock, buffer, parser, ec);
    if (ec) return;
    std::uint64_t received = 0, hash = fnvBasis;
    // Reads up to one piece of the request body (blocking); the whole of it when `all`.
    auto readBody = [&](bool all) {
      do {
        if (parser.is_done()) return;
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        http::read_some(sock, buffer, parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        const std::size_t n = piece.size() - parser.get().body().size;
        received += n;
        hash = fnv(hash, piece.data(), n);
      } while (all && !ec);
    };
    const std::string target(parser.get().target());
    if (target == "/v1/models") {
      readBody(true);
      const std::string body = R"({"object":"list","data":[{"id":"gpt-5"},{"id":"gpt-5-codex"},{"id":"o3"}]})";
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
      asio::write(sock, asio::buffer(out), ec);
    } else if (target == "/v1/responses") {
      // The answer starts at once and the body is read between events, so a large upload is
      // still under way while the events stream back; the last event reports what arrived.
      const std::string stream(parser.get()["X-Codex-Turn-State"]);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      asio::write(sock, asio::buffer(head), ec);
      auto send = [&](const std::string& data) {
        const std::string event = "data: " + stream + ":" + data + "\n\n";
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", event.size());
        asio::write(sock, asio::buffer(size + event + "\r\n"), ec);
      };
      for (int i = 0; i < 200 && !ec; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        send(std::to_string(i));
        if (!ec) readBody(false);
      }
      if (!ec) readBody(true);
      if (!ec) send("body=" + std::to_string(received) + ":" + std::to_string(hash));
      asio::write(sock, asio::buffer(std::string("0\r\n\r\n")), ec);
    } else {
      readBody(true);
      const std::size_t total = 100'000'000;
      const std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(total) + "\r\n\r\n";
      asio::write(sock, asio::buffer(h), ec);
      for (std::size_t sent = 0; sent < total && !ec; sent += block.size()) {
        asio::write(sock, asio::buffer(block.data(), std::min(block.size(), total - sent)), ec);
      }
    }
    if (ec) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(argv[1]))});
  for (;;) {
    tcp::socket sock(io);
    acceptor.accept(sock);
    sock.set_option(tcp::no_delay(true));
    std::thread(serve, std::move(sock)).detach();
  }
}
