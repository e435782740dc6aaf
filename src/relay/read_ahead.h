#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>

// TLS read-ahead on the upstream connections. One socket read takes every record that has
// arrived, where curl would take one record per wake-up, with two reads each. curl only reads
// when told the socket is readable, so the records a connection's TLS layer already holds must be
// offered to it again: at once after a read that moved something, and after a read that moved
// nothing (the rest of a record is on its way, or an HTTP/2 stream waits for its reader) only
// after a pause that doubles up to 64 ms, so that a waiting connection never spins.
namespace relay {

// The TLS sessions that read a record during one call into curl.
class recordLog {
 public:
  void clear() { reading_.clear(); }
  bool empty() const { return reading_.empty(); }
  bool read(const SSL* tls) const { return std::ranges::find(reading_, tls) != reading_.end(); }

  // Sets a TLS context up for reading ahead, with this log noting the records its sessions read.
  void prepare(SSL_CTX* ctx);

 private:
  static void onRecord(int written, int version, int type, const void* buf, size_t len, SSL* tls, void* self);
  std::vector<const SSL*> reading_;
};

// The TLS session of a transfer's connection; curl makes it during the handshake, after it has
// asked for the socket. Null before that, or with another TLS library.
const SSL* sessionOf(CURL* easy);

// One connection's records that its TLS layer holds and curl has not taken yet. Its owner keeps it
// alive while a read or a pause it started is under way, and closes it before it goes.
class heldRecords {
 public:
  explicit heldRecords(boost::asio::io_context& io) : pause_(io) {}

  // The connection's TLS session, once known; it lives as long as the connection's socket.
  void learn(const SSL* tls) {
    if (tls_ == nullptr) tls_ = tls;
  }
  const SSL* session() const { return tls_; }
  bool held() const { return tls_ != nullptr && SSL_has_pending(tls_) > 0; }

  // A read took a record or handed curl's own buffered data on.
  void moved() {
    starved_ = false;
    backoff_ = 0;
  }
  // A read is under way that may move nothing; moved() says otherwise.
  void starve() { starved_ = true; }
  bool starved() const { return starved_; }
  // News that may let curl take the held records again (a resumed transfer, a pause over).
  void unstarve() { starved_ = false; }

  // What the held records need when curl may want to read them.
  enum class step {
    none,    // nothing held, or curl does not read
    posted,  // a read is already posted
    read,    // post a read now; its handler calls taken() first
    pause,   // the last read moved nothing: pause(), then offer again
  };
  step offer(bool curlReads) {
    if (offered_) return step::posted;
    if (!curlReads || !held()) return step::none;
    if (starved_) return step::pause;
    offered_ = true;
    return step::read;
  }
  // Waits out a pause that doubles up to 64 ms while nothing moves, then calls `again`; one
  // pause at a time.
  template <class Again>
  void pause(Again again) {
    if (waiting_) return;
    waiting_ = true;
    backoff_ = std::min(2 * backoff_ + 1, 64);
    pause_.expires_after(std::chrono::milliseconds(backoff_));
    pause_.async_wait([this, again = std::move(again)](boost::system::error_code ec) {
      waiting_ = false;
      if (ec) return;
      starved_ = false;
      again();
    });
  }
  void taken() { offered_ = false; }
  void close() { pause_.cancel(); }

 private:
  const SSL* tls_ = nullptr;  // lives as long as the connection's socket
  bool offered_ = false;      // a read is posted for the held records
  bool starved_ = false;
  int backoff_ = 0;  // ms
  bool waiting_ = false;
  boost::asio::steady_timer pause_;
};

}  // namespace relay
