#include "relay/session.h"

#include <limits>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "common/curl.h"
#include "relay/policy.h"

namespace relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t headerLimit = 32 * 1024;
// What one read from the CLI takes at most. Beast reads as much as the buffer holds beyond 512
// bytes, so without this room a request body would come in 512-byte reads, a loop turn each.
constexpr std::size_t readRoom = 16 * 1024;

}  // namespace

session::session(sessionHost& host, tcp::socket socket)
    : host_(host), stream_(std::move(socket)), answerTimer_(host.context()) {}

session::~session() {
  if (rq_) rq_->ex.release();
  host_.ended(this);
}

void session::begin() {
  // Header and body pieces go out as separate writes; Nagle would hold the second one back
  // until the CLI's delayed acknowledgement.
  beast::error_code ec;
  stream_.socket().set_option(tcp::no_delay(true), ec);
  buffer_.reserve(readRoom);
  readHeader();
}

void session::drop() {
  auto self = shared_from_this();
  if (rq_) rq_->ex.release();
  close();
}

void session::readHeader() {
  parser_.emplace();
  parser_->header_limit(headerLimit);
  // The 64 MiB cap is counted while streaming. (No "none": this Beast compares a declared
  // length with an empty limit as exceeding it.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  stream_.expires_after(host_.settings().timing.header);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRequestHeader(ec); });
}

// Between requests: wait up to the idle deadline for the next one to begin.
void session::readNext() {
  if (buffer_.size() > 0) return readHeader();
  stream_.expires_after(host_.settings().timing.idle);
  stream_.async_read_some(buffer_.prepare(readRoom), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->buffer_.commit(n);
    if (ec) return self->close();
    self->readHeader();
  });
}

void session::onRequestHeader(beast::error_code ec) {
  if (ec) {
    if (ec == http::error::header_limit) return refuse("HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::operation_aborted) return close();
    return refuse("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  }
  stream_.expires_never();
  const auto& req = parser_->get();
  const bool bodyless = !parser_->chunked() && parser_->content_length().value_or(0) == 0;
  if (const auto refused = gate(req, host_.settings().address, host_.settings().bearer)) {
    return answer(refused->status, refused->problem, req.keep_alive() && bodyless);
  }
  rq_ = std::make_unique<request>(host_, *this);
  rq_->route = std::string(view(req.target()));
  rq_->keepAlive = req.keep_alive();
  rq_->http10 = req.version() < 11;
  // Only the Responses calls carry a turn's model and usage; the model list is passed unread.
  rq_->metered = host_.settings().record && req.method() == http::verb::post;
  if (rq_->metered && req.find(http::field::content_encoding) == req.end()) rq_->model.emplace();
  if (parser_->content_length().value_or(0) > bodyLimit) return fail();
  // A client that waits to be told before sending its body (curl does above 1 MiB) is told at once.
  const auto expect = req.find(http::field::expect);
  if (!bodyless && !rq_->http10 && expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
    static constexpr std::string_view go = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(go.data(), go.size()), [self = shared_from_this()](beast::error_code e, std::size_t) {
      if (e) return self->close();
      self->admit();
    });
    return;
  }
  admit();
}

void session::admit() {
  if (!forward()) return fail();
  if (rq_->ex.bodyComplete()) {
    armAnswerTimer();
    watchClient();
  }
}

// The outbound request: a fresh set of fields for the line, the body streamed through.
bool session::forward() {
  const auto& req = parser_->get();
  const relaySettings& fixed = host_.settings();
  if (fixed.token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
  upstreamRequest& up = rq_->up;
  up.fields = forwardedFields(req);
  up.fields.reserve(up.fields.size() + 3);
  up.fields.emplace_back("Expect:");
  up.fields.push_back("Authorization: Bearer " + fixed.token);
  up.fields.push_back("User-Agent: " + std::string(common::UserAgent));
  up.post = req.method() == http::verb::post;
  up.connect = fixed.timing.connect;
  if (up.post && !parser_->chunked()) up.length = parser_->content_length().value_or(0);
  return startOn(host_.lines().first(std::chrono::steady_clock::now()));
}

// The request's transfer over `line`, from the start: nothing of it has been handed to curl yet.
bool session::startOn(const lineURL& line) {
  rq_->line = &line;
  rq_->up.url = line.origin + line.path + rq_->route.substr(RoutePrefix.size());
  return rq_->ex.start(rq_->up, shared_from_this());
}

// The request goes to the other line, if there is one and it has not switched yet; false when it
// stays where it is.
bool session::switchLine() {
  const lineURL* next = host_.lines().other(*rq_->line);
  if (!next || rq_->switched) return false;
  rq_->switched = true;
  if (!startOn(*next)) return false;
  // A request without a body waits for its answer's head from now, as at its admission.
  if (rq_->ex.bodyComplete()) armAnswerTimer();
  return true;
}

void session::leave(const lineURL& line) {
  if (!rq_ || rq_->line != &line || rq_->switched || !rq_->ex.unsent()) return;
  auto self = shared_from_this();
  rq_->ex.release();
  if (!switchLine()) fail();
}

// curl wants body: read the next piece from the CLI. Each piece must come within the body
// deadline once asked for, so a trickle ends the request.
void session::bodyWanted() {
  if (rq_->bodyReading) return;
  rq_->bodyReading = true;
  parser_->get().body().data = rq_->ex.piece();
  parser_->get().body().size = rq_->ex.pieceCapacity();
  stream_.expires_after(host_.settings().timing.body);
  http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->onBody(ec);
  });
}

void session::onBody(beast::error_code ec) {
  if (!rq_ || !rq_->ex.running()) return;
  rq_->bodyReading = false;
  if (ec == http::error::need_buffer) ec = {};
  if (ec) return drop();  // the CLI went away, or sent a broken or too slow body
  const bool last = parser_->is_done();
  if (last) stream_.expires_never();
  const std::size_t n = rq_->ex.pieceCapacity() - parser_->get().body().size;
  if (rq_->model) rq_->model->feed({rq_->ex.piece(), n});
  rq_->ex.arrived(n, last);
  if (last) watchClient();
}

void session::requestSent() { armAnswerTimer(); }

// The answer-header timeout runs from the end of the request to the answer's headers.
void session::armAnswerTimer() {
  answerTimer_.expires_after(host_.settings().timing.answerHeader);
  answerTimer_.async_wait([self = shared_from_this(), rq = rq_.get()](beast::error_code ec) {
    if (ec || self->rq_.get() != rq || !rq->ex.running() || rq->ex.answerPhase() != exchange::phase::waiting) return;
    rq->ex.release();
    self->fail();
  });
}

// While the exchange runs with the request fully read, a read on the connection tells when the
// CLI goes away; bytes of a pipelined next request just wait in the buffer.
void session::watchClient() {
  if (watching_ || buffer_.size() > headerLimit) return;
  watching_ = true;
  stream_.async_read_some(buffer_.prepare(readRoom), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->watching_ = false;
    self->buffer_.commit(n);
    if (self->keepAlive_) return self->nextRequest();  // the answer is out (finish() cancelled this read)
    if (ec) return self->drop();
    self->watchClient();
  });
}

void session::transferEnded(CURLcode rc) {
  auto self = shared_from_this();
  answerTimer_.cancel();
  switch (rq_->ex.answerPhase()) {
    case exchange::phase::waiting:
      // The line could not be reached, and nothing of the request left this machine: it goes
      // once to the other line, as it stands.
      if (rq_->ex.unreached(rc)) {
        const lineURL& down = *rq_->line;
        host_.lines().down(down, std::chrono::steady_clock::now());
        const bool switched = switchLine();
        // The requests that wait behind this one for the same line need not wait out their turn.
        host_.leaveLine(down);
        if (switched) return;
      }
      return fail();
    case exchange::phase::problem:
      return answerProblem();
    case exchange::phase::passing:
      // A stream that broke after the status: what arrived still goes out, then the cut; nothing
      // is appended.
      rq_->upstream = rc == CURLE_OK ? request::transfer::ended : request::transfer::cut;
      return pump();
  }
}

void session::answerStarted() {
  auto& rq = *rq_;
  answerTimer_.cancel();
  host_.lines().answered(*rq.line);
  rq.status = static_cast<unsigned>(rq.ex.head().status);
  if (rq.metered) rq.meter.start(rq.ex.head());
  rq.res.emplace(static_cast<http::status>(rq.ex.head().status), 11);
  const bool delimited = frameAnswer(*rq.res, rq.ex.head(), rq.http10);
  rq.res->keep_alive(rq.keepAlive && rq.ex.bodyComplete() && delimited);
  rq.sr.emplace(*rq.res);
  rq.state = answerState::framed;
  schedule();  // at the end of this turn, with whatever body came along with the headers
}

void session::answerArrived() { schedule(); }

// The next write runs at the end of this turn of the loop, so pieces that arrive together (and
// the end of the answer, when it comes with them) go out in one write.
void session::schedule() {
  if (rq_->pumpPosted) return;
  rq_->pumpPosted = true;
  asio::post(host_.context(), [self = shared_from_this(), rq = rq_.get()] {
    if (self->rq_.get() != rq) return;
    rq->pumpPosted = false;
    self->pump();
  });
}

// Writes what has arrived once the previous write is done; the header goes first even before
// any body, and the answer ends when the transfer has ended and everything is out.
void session::pump() {
  auto& rq = *rq_;
  if (rq.writing || (rq.state != answerState::framed && rq.state != answerState::streaming)) return;
  rq.ex.takeAnswer(rq.inflight);
  rq.meter.feed(rq.inflight);
  const bool last = rq.upstream == request::transfer::ended;
  if (rq.inflight.empty() && !last && rq.state == answerState::streaming) {
    if (rq.upstream == request::transfer::cut) close();
    return;
  }
  auto& body = rq.res->body();
  body.data = rq.inflight.empty() ? nullptr : rq.inflight.data();
  body.size = rq.inflight.size();
  body.more = !last;
  const bool headOnly = rq.state == answerState::framed && body.data == nullptr && !last;
  rq.state = last ? answerState::last : answerState::streaming;
  rq.writing = true;
  auto next = [self = shared_from_this()](beast::error_code ec, std::size_t) { self->written(ec); };
  if (headOnly) return http::async_write_header(stream_, *rq.sr, std::move(next));
  http::async_write(stream_, *rq.sr, std::move(next));
}

void session::written(beast::error_code ec) {
  if (!rq_) return;
  auto& rq = *rq_;
  rq.writing = false;
  if (ec == http::error::need_buffer) ec = {};
  if (ec) return drop();
  if (rq.state == answerState::last) return finish(rq.res->keep_alive());
  pump();
}

// Status 300 or more from the line: the problem goes to the notification and to the CLI.
void session::answerProblem() {
  const int status = rq_->ex.head().status;
  host_.lines().answered(*rq_->line);
  const Problem p = statusProblem(status, rq_->ex.problemBody());
  const unsigned answered = status < 400 ? 502 : static_cast<unsigned>(status);
  tell(answered, p);
  auto res = std::make_shared<problemResponse>();
  copyFields(*res, rq_->ex.head());
  writeProblem(*res, answered, p);
  send(std::move(res), rq_->keepAlive && rq_->ex.bodyComplete());
}

// The exchange failed before an answer arrived: the network problem, unless the request's
// context has ended (the CLI left or the relay stops), which the callers rule out.
void session::fail() {
  tell(502, NetworkProblem);
  answer(502, NetworkProblem, rq_ && rq_->keepAlive && rq_->ex.bodyComplete());
}

void session::tell(unsigned status, const Problem& p) {
  if (rq_) {
    rq_->status = status;
    rq_->problem = p.Code;
  }
  const Notify& notify = host_.settings().notify;
  if (!notify) return;
  notify({std::chrono::system_clock::now(), rq_ ? rq_->route : std::string(), status, p});
}

void session::answer(unsigned status, const Problem& p, bool keepAlive) {
  auto res = std::make_shared<problemResponse>();
  writeProblem(*res, status, p);
  send(std::move(res), keepAlive);
}

void session::send(std::shared_ptr<problemResponse> res, bool keepAlive) {
  res->version(11);
  res->keep_alive(keepAlive);
  if (rq_) rq_->state = answerState::last;
  http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
    if (ec) return self->close();
    self->finish(res->keep_alive());
  });
}

void session::refuse(std::string_view text) {
  auto msg = std::make_shared<std::string>(text);
  asio::async_write(stream_, asio::buffer(*msg), [self = shared_from_this(), msg](beast::error_code, std::size_t) { self->close(); });
}

// The answer is out: read the next request, or close.
void session::finish(bool keepAlive) {
  if (rq_) rq_->state = answerState::delivered;
  if (!keepAlive) return close();
  keepAlive_ = true;
  if (watching_) {
    stream_.socket().cancel();  // the watching read ends; its handler goes on with nextRequest()
    return;
  }
  nextRequest();
}

void session::nextRequest() {
  if (!keepAlive_ || !stream_.socket().is_open()) return close();
  keepAlive_ = false;
  rq_.reset();
  readNext();
}

void session::close() {
  beast::error_code ec;
  answerTimer_.cancel();
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

}  // namespace relay
