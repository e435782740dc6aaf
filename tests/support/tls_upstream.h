#pragma once

// A scripted HTTPS/1.1 upstream on 127.0.0.1 with the test CA's server certificate: it records
// every request and answers each with raw bytes written in steps, so a test controls framing,
// pauses, encodings and cut-off connections exactly. One thread per connection; the destructor
// cuts every connection and joins.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

struct UpstreamRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // Every value of the header `name` (compared without case), in order.
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const { return !values(name).empty(); }
};

struct ReplyStep {
  std::string bytes;
  std::function<void()> before;  // runs before the bytes are written (a pause, a wait for the test)
};

struct Reply {
  std::vector<ReplyStep> steps;
  bool close = false;  // cut the connection after the last step
};

// A complete HTTP/1.1 answer with a Content-Length.
inline Reply replyWith(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return Reply{{ReplyStep{head + body, nullptr}}, false};
}

// The port of a line URL ("https://127.0.0.1:27861/v1"): where a test serves the line that its
// build settings name.
// The base URL of a line served on loopback at `port`; linePort reads the port back.
inline std::string loopbackLine(unsigned short port) { return "https://127.0.0.1:" + std::to_string(port) + "/v1"; }

inline unsigned short linePort(std::string_view line) {
  const auto colon = line.rfind(':');
  return static_cast<unsigned short>(std::stoi(std::string(line.substr(colon + 1, line.find('/', colon) - colon - 1))));
}

class TlsUpstream {
 public:
  using Handler = std::function<Reply(const UpstreamRequest&)>;

  // `port` 0 picks a free one; a fixed port serves a line named by a test's build settings.
  explicit TlsUpstream(Handler handler, unsigned short port = 0, std::string certs = ORVANE_TEST_CERTS);
  ~TlsUpstream();
  TlsUpstream(const TlsUpstream&) = delete;
  TlsUpstream& operator=(const TlsUpstream&) = delete;

  unsigned short port() const;
  // The base URL of a line on this upstream.
  std::string line() const { return loopbackLine(port()); }

  std::vector<UpstreamRequest> requests() const;
  int connections() const;

 private:
  // The server lives in the support library, so the tests that use it do not compile Asio.
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace support
