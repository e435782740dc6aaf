#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "relay/exchange.h"
#include "relay/meter.h"
#include "relay/problem.h"
#include "relay/server.h"
#include "relay/usage.h"

namespace relay {

class session;

// What a relay fixes at start; its sessions only read it.
struct relaySettings {
  lineURL upstream;               // the chosen line
  std::optional<lineURL> backup;  // the other line, tried when the chosen one cannot be reached
  std::string token;
  std::string bearer;   // "Bearer " + the local key
  std::string address;  // where the relay listens, for the gate
  Notify notify;
  Record record;
  limits timing;
};

// A session's view of its relay: the settings it reads, where its work runs, and its leaving.
// The relay's thread only.
class sessionHost {
 public:
  virtual const relaySettings& settings() const = 0;
  virtual boost::asio::io_context& context() = 0;
  virtual curlLoop& upstreamLoop() = 0;
  virtual handlePool& handles() = 0;
  virtual lineHealth& lines() = 0;
  // `line` was marked down: every session leaves it (session::leave).
  virtual void leaveLine(const lineURL& line) = 0;
  // A session's last act.
  virtual void ended(session* s) = 0;

 protected:
  ~sessionHost() = default;
};

// One CLI connection, the Beast side: requests are read one at a time; an admitted request
// becomes one exchange with the line, whose answer streams back before the next request is read.
//
// A request ends in one of three ways: it is finished (its answer is out; the connection reads
// the next request or closes), it fails (the CLI gets the network problem), or it is dropped (no
// answer and no notification: the CLI left, sent a broken or too slow body, or the relay stops).
// Every handler runs on the relay's thread.
class session final : public std::enable_shared_from_this<session>, public exchangeClient {
 public:
  session(sessionHost& host, boost::asio::ip::tcp::socket socket);
  ~session();

  void begin();
  // The relay is stopping: the request is dropped and the connection closed at once.
  void drop();
  // `line` was marked down: a request still waiting there for its connection, with nothing
  // sent, goes to the other line at once, as it stands (and only once, as any request).
  void leave(const lineURL& line);

 private:
  using response = boost::beast::http::response<boost::beast::http::buffer_body>;
  using problemResponse = boost::beast::http::response<boost::beast::http::string_body>;

  // The answer on its way to the CLI. Each state follows the one before it:
  //   none      nothing framed yet: the exchange waits for the line's head;
  //   framed    the line's head is framed (the answer's serializer is set), nothing written;
  //   streaming the head is written, then body pieces as they come;
  //   last      the last write is under way: the end of the stream, or a problem answer (which
  //             goes from none straight to last);
  //   delivered the whole answer is out: the connection reads the next request or closes.
  // Any state may end in the connection's close instead (the CLI left, a write failed, the
  // stream was cut).
  enum class answerState { none, framed, streaming, last, delivered };

  // One admitted request: its exchange with the line and the answer on its way to the CLI.
  // Its usage record goes out when it ends, whichever way that is.
  struct request {
    request(sessionHost& host, exchangeClient& client);
    ~request();
    request(const request&) = delete;
    request& operator=(const request&) = delete;
    sessionHost& owner;
    exchange ex;
    std::string route;  // the admitted target, for the failure notice
    upstreamRequest up;  // as the line gets it, kept for a second try on the other line
    const lineURL* line;  // the line it goes over, at first the chosen one
    bool switched = false;  // it went to the other line once already
    std::chrono::system_clock::time_point at = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    bool metered = false;  // its usage is recorded and its answer can name it
    std::optional<requestModel> model;  // scanned when the body is plain JSON
    answerMeter meter;  // reads nothing unless started
    unsigned status = 0;  // what the CLI was answered
    std::string problem;  // its problem's code
    bool keepAlive = false;
    bool http10 = false;  // such a client cannot read a chunked answer
    bool bodyReading = false;  // a read of a body piece is under way
    // the answer as it is written
    answerState state = answerState::none;
    std::optional<response> res;
    std::optional<boost::beast::http::response_serializer<boost::beast::http::buffer_body>> sr;
    std::string inflight;  // the bytes being written
    enum class transfer { running, ended, cut } upstream = transfer::running;
    bool writing = false;     // a write is under way
    bool pumpPosted = false;  // a pump waits for the end of this turn of the loop
  };

  // exchangeClient
  void bodyWanted() override;
  void requestSent() override;
  void answerStarted() override;
  void answerArrived() override;
  void transferEnded(CURLcode rc) override;

  void readHeader();
  void readNext();
  void onRequestHeader(boost::beast::error_code ec);
  void admit();
  bool forward();
  bool startOn(const lineURL& line);
  bool switchLine();
  void onBody(boost::beast::error_code ec);
  void armAnswerTimer();
  void watchClient();
  void schedule();
  void pump();
  void written(boost::beast::error_code ec);
  void answerProblem();
  void fail();
  void tell(unsigned status, const Problem& p);
  void answer(unsigned status, const Problem& p, bool keepAlive);
  void send(std::shared_ptr<problemResponse> res, bool keepAlive);
  void refuse(std::string_view text);
  void finish(bool keepAlive);
  void nextRequest();
  void close();

  sessionHost& host_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  std::unique_ptr<request> rq_;
  boost::asio::steady_timer answerTimer_;
  bool watching_ = false;
  bool keepAlive_ = false;  // the answer is out and the connection goes on
};

}  // namespace relay
