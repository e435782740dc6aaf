/*
 * Accepts a single TLS connection, settles on h2 and speaks just enough HTTP/2 by hand to answer
 * the first HEADERS frame while the client's send credit runs out. One thread does the handshake,
 * reads the client's preface, sends SETTINGS, then consumes frame after frame without sending a
 * WINDOW_UPDATE. fd_ passes the connection's descriptor to the destructor, which shuts it and the
 * listener down so that the blocking calls return before the join.
 */
#include "support/shut_window_upstream.h"

#include "support/tls_upstream.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string_view>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl.hpp>

namespace support {

struct ShutWindowUpstream::Server {
  Server() {
    const std::string certs = ORVANE_TEST_CERTS;
    ssl_.use_certificate_chain_file(certs + "/server.pem");
    ssl_.use_private_key_file(certs + "/server.key", boost::asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(
        ssl_.native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen, void*) {
          // ALPN lists put a length byte before each name, hence the 2 ahead of "h2".
          static const unsigned char h2[] = {2, 'h', '2'};
          unsigned char* chosen = nullptr;
          const int rc = SSL_select_next_proto(&chosen, outLen, h2, sizeof h2, in, inLen);
          *out = chosen;
          // SSL_select_next_proto sets an output even when the lists share nothing, so the return
          // code decides: a client that does not offer h2 fails the handshake.
          return rc == OPENSSL_NPN_NEGOTIATED ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_ALERT_FATAL;
        },
        nullptr);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (const int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }

  // Nine header bytes, big-endian, then the payload: a 24-bit length, type, flags and the stream
  // number. The one-byte HEADERS answer on stream 1 becomes 00 00 01 01 04 00 00 00 01 88.
  static std::string frame(unsigned char type, unsigned char flags, std::uint32_t stream, std::string_view payload) {
    std::string f = {static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
                     static_cast<char>(payload.size()), static_cast<char>(type), static_cast<char>(flags),
                     static_cast<char>(stream >> 24), static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                     static_cast<char>(stream)};
    return f.append(payload);
  }

  void serve() {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    asio::ip::tcp::socket sock(io_);
    acceptor_.accept(sock, ec);
    if (ec) return;
    fd_ = sock.native_handle();
    boost::beast::ssl_stream<asio::ip::tcp::socket> s(std::move(sock), ssl_);
    s.handshake(asio::ssl::stream_base::server, ec);
    // The client's fixed 24-byte preface is not a frame; left unread, its text would be taken for
    // a frame header.
    std::string preface(24, '\0');
    asio::read(s, asio::buffer(preface), ec);
    asio::write(s, asio::buffer(frame(4, 0, 0, "")), ec);  // our settings: the defaults
    bool answered = false;
    while (!ec) {
      unsigned char h[9];
      asio::read(s, asio::buffer(h), ec);
      // Bytes 00 40 00 give a payload of 16,384. It is read even for frame types that are ignored,
      // so that the next read starts on a header.
      std::string payload((h[0] << 16) | (h[1] << 8) | h[2], '\0');
      if (!ec) asio::read(s, asio::buffer(payload), ec);
      if (ec) break;
      const std::uint32_t stream = ((h[5] & 0x7fu) << 24) | (h[6] << 16) | (h[7] << 8) | h[8];
      // Flag 1 marks an acknowledgement, which must not be acknowledged in turn.
      if (h[3] == 4 && (h[4] & 1) == 0) asio::write(s, asio::buffer(frame(4, 1, 0, "")), ec);  // settings acknowledged
      if (h[3] == 1 && !answered) {
        answered = true;
        asio::write(s, asio::buffer(frame(1, 4, stream, "\x88")), ec);  // ":status: 200", the stream left open
      }
    }
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<int> fd_{-1};
  std::thread thread_;
};

ShutWindowUpstream::ShutWindowUpstream() : server_(std::make_unique<Server>()) {}
ShutWindowUpstream::~ShutWindowUpstream() = default;

std::string ShutWindowUpstream::line() const {
  return loopbackLine(server_->acceptor_.local_endpoint().port());
}

}  // namespace support
