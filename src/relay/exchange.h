#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "relay/policy.h"

namespace relay {

class curlLoop;

using easyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A request body larger than this, declared or streamed, fails as the network problem.
inline constexpr std::uint64_t bodyLimit = 64ull * 1024 * 1024;

// Easy handles kept from finished exchanges for the next ones: a fresh handle would allocate
// again what a finished one holds, its buffers and its TLS sessions.
class handlePool {
 public:
  // A handle, and whether it is fresh (its fixed settings still to be made); a null handle when
  // curl has no memory.
  std::pair<easyHandle, bool> take();
  void give(easyHandle easy);

 private:
  std::vector<easyHandle> spare_;
};

// What the curl side of an exchange asks of the connection to the CLI. Called from inside curl's
// callbacks: nothing here may call into curl.
class exchangeClient {
 public:
  virtual void bodyWanted() = 0;                 // curl wants request body that has not arrived yet
  virtual void requestSent() = 0;                // the whole request is on its way to the line
  virtual void answerStarted() = 0;              // the head of an answer to pass on is complete
  virtual void answerArrived() = 0;              // more of its body is pending
  virtual void transferEnded(CURLcode rc) = 0;   // from the loop, after the exchange let go of curl

 protected:
  ~exchangeClient() = default;
};

// The request as the line gets it.
struct upstreamRequest {
  std::string url;
  std::vector<std::string> fields;     // in curl's header form
  bool post = false;
  std::optional<std::uint64_t> length;  // of a posted body, when declared
  std::chrono::milliseconds connect{};  // the time to reach the line
};

// The curl side of one request: the easy handle while its transfer runs, the CLI's body on its
// way to the line a piece at a time, and the line's answer on its way back.
//
// The answer moves through one phase after another: waiting for the head, then passing (a status
// below 300, whose body streams to the CLI through the pending bytes) or problem (300 or more,
// whose body is kept for the problem's text). The transfer's end comes from the loop in any phase.
class exchange {
 public:
  enum class phase { waiting, passing, problem };

  exchange(curlLoop& loop, handlePool& pool, exchangeClient& client) : loop_(loop), pool_(pool), client_(client) {}
  ~exchange() { release(); }
  exchange(const exchange&) = delete;
  exchange& operator=(const exchange&) = delete;

  // Starts the transfer; false when curl cannot take it. `keep` lives as long as the transfer does.
  bool start(const upstreamRequest& req, std::shared_ptr<void> keep);
  // The transfer is over, or no longer wanted: its handle goes back to the pool. Callers hold a
  // reference of their own, since `keep` goes.
  void release();
  bool running() const { return running_; }
  // The ended transfer never reached the line: the name did not resolve, the connection was
  // refused or timed out, or TLS failed, before curl asked for any of the body. Nothing of the
  // request left this machine, so it may go to another line as it stands.
  bool unreached(CURLcode rc) const;
  // The running transfer still waits for its connection to the line (its own, or one it may
  // share): nothing of the request has been sent, so it may go to another line as it stands.
  bool unsent() const { return running_ && !connected_; }
  // The loop's report of a finished transfer: the handle goes back, then the client is told.
  static void finished(CURL* easy, CURLcode rc);

  // The request body. The piece buffer takes the next bytes from the CLI, at most its capacity;
  // `arrived` hands them to curl and resumes the upload. Past the body limit the upload fails.
  char* piece() { return piece_.get(); }
  std::size_t pieceCapacity() const { return pieceCap_; }
  void arrived(std::size_t n, bool last);
  bool bodyComplete() const { return bodyComplete_; }

  phase answerPhase() const { return phase_; }
  const answerHead& head() const { return head_; }
  const std::string& problemBody() const { return problemBody_; }
  // For the usage record: the request body's bytes so far, the answer body's bytes from the
  // line, and when its first byte (of the head) arrived.
  std::uint64_t sent() const { return uploaded_; }
  std::uint64_t received() const { return received_; }
  const std::optional<std::chrono::steady_clock::time_point>& firstByte() const { return firstByte_; }
  // The answer's bytes that arrived since the last call, in `out`; a paused transfer goes on.
  void takeAnswer(std::string& out);

 private:
  static size_t onHeader(char* data, size_t size, size_t n, void* self) noexcept;
  static size_t onData(char* data, size_t size, size_t n, void* self) noexcept;
  static size_t onRead(char* buf, size_t size, size_t n, void* self) noexcept;
  static int onConnected(void* self, char*, char*, int, int) noexcept;
  size_t header(std::string_view text);
  size_t data(const char* p, size_t n);
  size_t read(char* buf, size_t size);
  void resume(int direction);

  curlLoop& loop_;
  handlePool& pool_;
  exchangeClient& client_;
  easyHandle easy_{nullptr, &curl_easy_cleanup};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> fields_{nullptr, &curl_slist_free_all};
  std::shared_ptr<void> keep_;
  bool running_ = false;
  bool secured_ = false;  // the TLS handshake with the line was done; set when a transfer fails
  bool asked_ = false;    // curl asked for request body
  bool connected_ = false;  // the transfer has its connection, and the request is about to go out
  int pauseMask_ = 0;
  // request body
  std::unique_ptr<char[]> piece_;
  std::size_t pieceCap_ = 0, pieceOff_ = 0, pieceLen_ = 0;
  std::uint64_t uploaded_ = 0;
  bool bodyComplete_ = false;
  bool overLimit_ = false;
  // answer
  phase phase_ = phase::waiting;
  answerHead head_;
  std::string problemBody_;
  std::string pending_;
  std::uint64_t received_ = 0;
  std::optional<std::chrono::steady_clock::time_point> firstByte_;
};

}  // namespace relay
