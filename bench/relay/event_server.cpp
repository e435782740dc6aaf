// The benchmark's event generator: plain HTTP/1.1 on loopback behind nginx (which terminates
// TLS and offers HTTP/2). One thread per connection, keep-alive.
//   GET  /v1/models            a small model list
//   POST /v1/responses         200 SSE events "data: <stream>:<i>", one write each, 1 ms apart
//                              (<stream> is the request's X-Codex-Turn-State)
//   POST /v1/responses/compact 100 MB of body with a Content-Length
// Usage: event_server PORT
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

void serve(tcp::socket sock) {
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  const std::string block(1 << 20, 'x');
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read(sock, buffer, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    const std::string target(req.target());
    if (target == "/v1/models") {
      const std::string body = R"({"object":"list","data":[{"id":"gpt-5"},{"id":"gpt-5-codex"},{"id":"o3"}]})";
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
      asio::write(sock, asio::buffer(out), ec);
    } else if (target == "/v1/responses") {
      const std::string stream(req["X-Codex-Turn-State"]);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      asio::write(sock, asio::buffer(head), ec);
      for (int i = 0; i < 200 && !ec; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::string event = "data: " + stream + ":" + std::to_string(i) + "\n\n";
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", event.size());
        asio::write(sock, asio::buffer(size + event + "\r\n"), ec);
      }
      asio::write(sock, asio::buffer(std::string("0\r\n\r\n")), ec);
    } else {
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
