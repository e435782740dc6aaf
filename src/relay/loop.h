#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>

#include "relay/read_ahead.h"

namespace relay {

// One curl multi handle driven by an io_context through curl's socket and timer callbacks, so
// every upstream exchange of a relay runs on the relay's one thread and shares one connection
// pool (HTTP/2 streams multiplexed on reused connections).
//
// Contract kept with libcurl: one timer (an early or late-deleted one only wakes curl for
// nothing); curl is only ever called from handlers of the io_context, never from inside its own
// callbacks; a socket stays registered with the reactor from curl's first wish for it until
// curl closes it, which every handle does through this loop; a socket curl closes without
// telling is found out when its number comes back, so a new connection never inherits a stale
// registration.
//
// Each connection's TLS layer reads ahead (relay/read_ahead.h); the loop offers curl the records
// it holds, and gives a readable connection a few turns in a row.
class curlLoop {
 public:
  // `done` runs (on the loop's thread, outside curl's callbacks) when an added handle finishes.
  curlLoop(boost::asio::io_context& io, std::function<void(CURL*, CURLcode)> done);
  ~curlLoop();
  curlLoop(const curlLoop&) = delete;
  curlLoop& operator=(const curlLoop&) = delete;

  // Prepares a new handle for this loop: its sockets are closed through the loop, its TLS reads
  // ahead. The settings last for the handle's life.
  void prepare(CURL* easy);
  void add(CURL* easy);
  void remove(CURL* easy);
  // Resumes a transfer paused in a callback, with the directions in `pauseMask` still paused.
  void pause(CURL* easy, int pauseMask);
  // Called from a transfer's callbacks when curl hands data on, which curl may do from its
  // own buffers without reading the connection.
  void delivered() { delivered_ = true; }
  // Closes every pooled connection; no handle may remain added.
  void close();

 private:
  struct watch;
  static int onSocket(CURL* easy, curl_socket_t s, int what, void* self, void*);
  static int onTimer(CURLM* multi, long ms, void* self);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int onCloseSocket(void* self, curl_socket_t s);
  static CURLcode onContext(CURL* easy, void* sslctx, void* self);
  void release(curl_socket_t s);
  void arm(const std::shared_ptr<watch>& w);
  bool offer(const std::shared_ptr<watch>& w);
  void fire(const std::shared_ptr<watch>& w, int direction, bool offered);
  void take(watch& w);
  void act(curl_socket_t s, int mask);
  void readRecords();
  void unstall();
  void finished();

  boost::asio::io_context& io_;
  std::function<void(CURL*, CURLcode)> done_;
  CURLM* multi_;
  boost::asio::steady_timer timer_;
  bool timerSet_ = false;
  bool soonPosted_ = false;
  unsigned timerGeneration_ = 0;
  std::unordered_map<curl_socket_t, std::shared_ptr<watch>> watches_;
  recordLog records_;  // of the current call into curl
  bool delivered_ = false;
  const watch* taking_ = nullptr;  // the connection whose records `take` is reading
};

}  // namespace relay
