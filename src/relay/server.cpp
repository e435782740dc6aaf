#include "relay/server.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sys/resource.h>

#include "common/text.h"
#include "common/thread.h"
#include "relay/check.h"
#include "relay/loop.h"
#include "relay/policy.h"
#include "relay/transport.h"

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string_view errCredentials = "连接凭据缺失，请重新连接。";
const std::string_view errPort = "本机连接端口已被占用，请关闭其他连接助手后重试。";

namespace {

constexpr std::string_view listenAddress = "127.0.0.1:17861";
constexpr std::size_t headerLimit = 32 * 1024;
constexpr std::uint64_t bodyLimit = 64ull * 1024 * 1024;
// Per stream: one upload piece and at most two answer pieces (one being written, one waiting).
constexpr std::size_t uploadPiece = 64 * 1024;
constexpr std::size_t answerPending = 128 * 1024;
constexpr long curlBuffer = 64 * 1024;
// Easy handles kept from finished exchanges for the next ones.
constexpr std::size_t spareHandles = 16;

using easyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Copied from the CLI's request, with all their values; every other header stays behind.
constexpr std::array<std::string_view, 6> forwarded = {"Content-Type", "Content-Encoding",   "Accept",
                                                       "Openai-Beta",  "X-Codex-Turn-State", "X-Codex-Turn-Metadata"};
std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// The parsed line: "scheme://authority" and its path without a trailing slash.
struct line {
  std::string origin;
  std::string path;
};

std::optional<line> parseLine(std::string_view endpoint) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  const std::string text(endpoint);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(url.get(), which, &out, 0) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  const auto scheme = part(CURLUPART_SCHEME);
  const auto host = part(CURLUPART_HOST);
  const auto path = part(CURLUPART_PATH);
  if (!scheme || !host || !path) return std::nullopt;
  const auto port = part(CURLUPART_PORT);
  line l{*scheme + "://" + *host + (port ? ":" + *port : ""), *path};
  while (l.path.ends_with('/')) l.path.pop_back();
  return l;
}

std::optional<tcp::endpoint> parseListen(std::string_view listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address_v4(std::string(listen.substr(0, colon)), ec);
  unsigned port = 0;
  const auto digits = listen.substr(colon + 1);
  if (ec || digits.empty() || digits.size() > 5) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return tcp::endpoint(addr, static_cast<unsigned short>(port));
}

// Each CLI connection may hold two descriptors (its own and an upstream connection over
// HTTP/1.1); a quarter of the limit leaves the rest of the program ample room.
std::size_t connectionCap() {
  constexpr rlim_t most = 256, least = 16, reserve = 64;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return most;
  return std::clamp((files.rlim_cur > reserve ? files.rlim_cur - reserve : 0) / 4, least, most);
}

class session;

}  // namespace

// Everything one relay holds: its settings, its thread and io_context, the listener, the
// upstream loop and the open sessions. Only the relay's thread touches it after start.
class core {
 public:
  line upstream;
  std::string token;
  std::string bearer;  // "Bearer " + the local key
  std::string address;
  Notify notify;
  limits timing;
  std::unordered_set<session*> sessions;
  // At the cap the relay stops accepting until a session ends, so local clients can never take
  // every descriptor of the process and the ones already admitted go on.
  std::size_t connectionCap = 0;
  bool acceptPaused = false;
  bool stopping = false;
  std::once_flag once;
  std::thread thread;
  // Declared after what the sessions touch, so the handlers it destroys still find it; the
  // objects bound to it come after it and go first.
  asio::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<curlLoop> loop;
  // A fresh handle would allocate again what a finished one holds: its buffers, its TLS sessions.
  std::vector<easyHandle> spare;
  std::optional<asio::steady_timer> retry;

  void accept();
  void ended(session* s);
  void shutdown();
};

namespace {

// One CLI connection: requests are read one at a time; an admitted request becomes one
// upstream exchange whose answer streams back before the next request is read.
class session : public std::enable_shared_from_this<session> {
 public:
  session(core& c, tcp::socket socket) : core_(c), stream_(std::move(socket)), answerTimer_(c.io) { core_.sessions.insert(this); }
  ~session() {
    detach();
    core_.ended(this);
  }

  void begin() {
    // Header and body pieces go out as separate writes; Nagle would hold the second one back
    // until the CLI's delayed acknowledgement.
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    readHeader();
  }

  // The relay is stopping: no answer, no notification, the connection closed at once.
  void abort() {
    auto self = shared_from_this();
    detach();
    close();
  }

  // From the upstream loop when the exchange's transfer has ended.
  void upstreamDone(CURLcode rc) {
    auto self = shared_from_this();
    detach();
    answerTimer_.cancel();
    if (!ex_->headersDone) {
      failed();
    } else if (ex_->problem) {
      answerProblem();
    } else if (rc != CURLE_OK) {
      // The stream broke after the status: what arrived still goes out, then the cut; nothing
      // is appended.
      ex_->broken = true;
      pump();
    } else {
      ex_->upstreamEnded = true;
      pump();
    }
  }

  // curl's callbacks are C frames that no exception may cross: one that is thrown ends the
  // transfer as a failure instead (a write error, an aborted read).
  static size_t onHeader(char* data, size_t size, size_t n, void* self) noexcept {
    try {
      return static_cast<session*>(self)->header(std::string_view(data, size * n));
    } catch (...) {
      return 0;
    }
  }
  static size_t onData(char* data, size_t size, size_t n, void* self) noexcept {
    try {
      return static_cast<session*>(self)->data(data, size * n);
    } catch (...) {
      return 0;
    }
  }
  static size_t onRead(char* buf, size_t size, size_t n, void* self) noexcept {
    try {
      return static_cast<session*>(self)->read(buf, size * n);
    } catch (...) {
      return CURL_READFUNC_ABORT;
    }
  }

 private:
  struct exchange {
    easyHandle easy{nullptr, &curl_easy_cleanup};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr, &curl_slist_free_all};
    bool attached = false;
    std::shared_ptr<session> keep;  // the session lives at least as long as its transfer
    int pauseMask = 0;
    bool keepAlive = false;
    bool http10 = false;  // such a client cannot read a chunked answer
    // request body
    bool bodyDone = false;
    bool bodyFailed = false;
    bool bodyReading = false;
    std::uint64_t bodyTotal = 0;
    std::unique_ptr<char[]> piece;  // made when the first piece of body is read
    std::size_t pieceCap = 0, pieceOff = 0, pieceLen = 0;
    // answer
    answerHead head;
    bool headersDone = false;
    bool problem = false;  // status 300 or more: the body is read for the problem only
    std::string errorBody;
    std::optional<http::response<http::buffer_body>> res;
    std::optional<http::response_serializer<http::buffer_body>> sr;
    std::string pending, inflight;
    bool writing = false;
    bool upstreamEnded = false;
    bool broken = false;
    bool headerSent = false;
    bool pumpPosted = false;
    bool finishing = false;
  };

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(headerLimit);
    // The 64 MiB cap is counted while streaming. (No "none": this Beast compares a declared
    // length with an empty limit as exceeding it.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(core_.timing.header);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRequestHeader(ec); });
  }

  // Between requests: wait up to the idle deadline for the next one to begin.
  void readNext() {
    if (buffer_.size() > 0) return readHeader();
    stream_.expires_after(core_.timing.idle);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->buffer_.commit(n);
      if (ec) return self->close();
      self->readHeader();
    });
  }

  void onRequestHeader(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::header_limit) return refuse("HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::operation_aborted) return close();
      return refuse("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    }
    stream_.expires_never();
    const auto& req = parser_->get();
    const bool bodyless = !parser_->chunked() && parser_->content_length().value_or(0) == 0;
    if (const auto refusal = gate(req)) {
      return answer(refusal->first, refusal->second, req.keep_alive() && bodyless);
    }
    ex_ = std::make_unique<exchange>();
    ex_->keepAlive = req.keep_alive();
    ex_->http10 = req.version() < 11;
    ex_->bodyDone = bodyless;
    if (parser_->content_length().value_or(0) > bodyLimit) return failed();
    // A client that waits to be told before sending its body (curl does above 1 MiB) is told at once.
    const auto expect = req.find(http::field::expect);
    if (!bodyless && !ex_->http10 && expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
      static constexpr std::string_view go = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(go.data(), go.size()), [self = shared_from_this()](beast::error_code e, std::size_t) {
        if (e) return self->close();
        self->admit();
      });
      return;
    }
    admit();
  }

  void admit() {
    if (!forward(parser_->get())) return failed();
    if (ex_->bodyDone) {
      armAnswerTimer();
      watchClient();
    }
  }

  // The request gate: local only, then the local key, then the three routes.
  std::optional<std::pair<unsigned, Problem>> gate(const http::request<http::buffer_body>& req) const {
    auto first = [&](auto name) -> std::string_view {
      const auto it = req.find(name);
      return it == req.end() ? std::string_view() : view(it->value());
    };
    if (first(http::field::host) != core_.address || !first(http::field::origin).empty() ||
        !first("Sec-Fetch-Site").empty()) {
      return std::pair{403u, LocalOnlyProblem};
    }
    const std::string_view auth = first(http::field::authorization);
    if (auth.size() != core_.bearer.size() || CRYPTO_memcmp(auth.data(), core_.bearer.data(), auth.size()) != 0) {
      return std::pair{401u, LocalAuthProblem};
    }
    const std::string_view target = view(req.target());
    const std::string_view method = view(req.method_string());
    const bool routed = (method == "GET" && target == "/v1/models") || (method == "POST" && target == "/v1/responses") ||
                        (method == "POST" && target == "/v1/responses/compact");
    if (!routed || !first(http::field::upgrade).empty()) return std::pair{404u, UnsupportedRouteProblem};
    return std::nullopt;
  }

  // The outbound request: a fresh header set on the line's host, the body streamed through.
  bool forward(const http::request<http::buffer_body>& req) {
    bool fresh = core_.spare.empty();
    if (fresh) {
      ex_->easy.reset(curl_easy_init());
    } else {
      ex_->easy = std::move(core_.spare.back());
      core_.spare.pop_back();
    }
    CURL* easy = ex_->easy.get();
    if (easy == nullptr) return false;
    curl_slist* list = nullptr;
    auto add = [&](const std::string& h) {
      curl_slist* next = curl_slist_append(list, h.c_str());
      if (next != nullptr) list = next;
      return next != nullptr;
    };
    bool ok = true;
    for (const auto name : forwarded) {
      bool present = false;
      for (const auto& f : req) {
        if (!common::EqualFold(view(f.name_string()), name)) continue;
        present = true;
        // "Name;" is curl's spelling of a header sent with an empty value.
        ok &= add(std::string(name) + (f.value().empty() ? ";" : ": " + std::string(view(f.value()))));
      }
      // Without these curl would add its own defaults.
      if (!present && (name == "Content-Type" || name == "Accept")) ok &= add(std::string(name) + ":");
    }
    ok &= add("Expect:");
    ok &= add("Authorization: Bearer " + core_.token);
    ok &= add("User-Agent: " + std::string(common::UserAgent));
    ex_->headers.reset(list);
    if (!ok || core_.token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;

    const std::string rest = std::string(view(req.target())).substr(3);  // the path without "/v1"
    const std::string url = core_.upstream.origin + core_.upstream.path + rest;
    if (fresh) {
      transport(easy);
      curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, curlBuffer);
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &session::onHeader);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &session::onData);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &session::onRead);
      core_.loop->prepare(easy);
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (req.method() != http::verb::post) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
      const auto declared = parser_->content_length();
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(parser_->chunked() || !declared ? -1 : static_cast<curl_off_t>(*declared)));
    }
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    core_.loop->add(easy);
    ex_->attached = true;
    ex_->keep = shared_from_this();
    return true;
  }

  // curl wants request body: hand over what has arrived, or pause until more does.
  size_t read(char* buf, size_t size) {
    auto& ex = *ex_;
    if (ex.bodyFailed) return CURL_READFUNC_ABORT;
    if (ex.pieceOff == ex.pieceLen) {
      if (ex.bodyDone) return 0;
      readBody();
      ex.pauseMask |= CURLPAUSE_SEND;
      return CURL_READFUNC_PAUSE;
    }
    const size_t n = std::min(size, ex.pieceLen - ex.pieceOff);
    std::memcpy(buf, ex.piece.get() + ex.pieceOff, n);
    ex.pieceOff += n;
    if (ex.bodyDone && ex.pieceOff == ex.pieceLen) armAnswerTimer();
    return n;
  }

  void readBody() {
    auto& ex = *ex_;
    if (ex.bodyReading) return;
    ex.bodyReading = true;
    if (!ex.piece) {
      // A short declared body needs no more room than itself.
      ex.pieceCap = static_cast<std::size_t>(std::min<std::uint64_t>(uploadPiece, parser_->content_length().value_or(uploadPiece)));
      ex.piece = std::make_unique<char[]>(ex.pieceCap);
    }
    parser_->get().body().data = ex.piece.get();
    parser_->get().body().size = ex.pieceCap;
    // Each piece must come within the body deadline once asked for: a trickle ends the request.
    stream_.expires_after(core_.timing.body);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onBody(ec);
    });
  }

  void onBody(beast::error_code ec) {
    if (!ex_ || !ex_->attached) return;
    auto& ex = *ex_;
    ex.bodyReading = false;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return leave();  // the CLI went away (or sent a broken body) mid-upload
    ex.pieceOff = 0;
    ex.pieceLen = ex.pieceCap - parser_->get().body().size;
    ex.bodyTotal += ex.pieceLen;
    if (ex.bodyTotal > bodyLimit) ex.bodyFailed = true;
    if (parser_->is_done()) {
      stream_.expires_never();
      ex.bodyDone = true;
      if (ex.pieceLen == 0) armAnswerTimer();
      watchClient();
    }
    resume(CURLPAUSE_SEND);
  }

  void resume(int direction) {
    if ((ex_->pauseMask & direction) == 0) return;
    ex_->pauseMask &= ~direction;
    core_.loop->pause(ex_->easy.get(), ex_->pauseMask);
  }

  // The answer-header timeout runs from the end of the request to the answer's headers.
  void armAnswerTimer() {
    answerTimer_.expires_after(core_.timing.answerHeader);
    answerTimer_.async_wait([self = shared_from_this(), ex = ex_.get()](beast::error_code ec) {
      if (ec || self->ex_.get() != ex || !ex->attached || ex->headersDone) return;
      self->detach();
      self->failed();
    });
  }

  // While the exchange runs with the request fully read, a read on the connection tells when the
  // CLI goes away; bytes of a pipelined next request just wait in the buffer.
  void watchClient() {
    if (watching_ || buffer_.size() > headerLimit) return;
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->watching_ = false;
      self->buffer_.commit(n);
      if (self->keepAlive_) return self->next();  // the answer is out (done() cancelled this read)
      if (ec) return self->leave();
      self->watchClient();
    });
  }

  // The CLI left: its exchange ends without an answer or a notification.
  void leave() {
    detach();
    close();
  }

  size_t header(std::string_view line) {
    auto& ex = *ex_;
    core_.loop->delivered();
    if (ex.headersDone) return line.size();  // trailers are not passed on
    switch (takeHeadLine(ex.head, line)) {
      case headStep::more:
        return line.size();
      case headStep::broken:
        return 0;  // curl ends the transfer, and the CLI is told of a network problem
      case headStep::complete:
        break;
    }
    answerTimer_.cancel();
    startAnswer();
    ex.headersDone = true;
    return line.size();
  }

  void startAnswer() {
    auto& ex = *ex_;
    const int status = ex.head.status;
    ex.problem = status >= 300;
    if (ex.problem) return;  // the body is read for the problem; the answer goes out at the end
    ex.res.emplace(static_cast<http::status>(status), 11);
    const bool delimited = frameAnswer(*ex.res, ex.head, ex.http10);
    ex.res->keep_alive(ex.keepAlive && ex.bodyDone && delimited);
    ex.sr.emplace(*ex.res);
    schedule();  // at the end of this turn, with whatever body came along with the headers
  }

  size_t data(char* p, size_t n) {
    auto& ex = *ex_;
    if (ex.problem) {
      const size_t take = std::min(n, errorBodyCap - ex.errorBody.size());
      ex.errorBody.append(p, take);
      core_.loop->delivered();
      return take == n ? n : 0;  // past the cap the reading simply ends
    }
    if (!ex.pending.empty() && ex.pending.size() + n > answerPending) {
      ex.pauseMask |= CURLPAUSE_RECV;
      return CURL_WRITEFUNC_PAUSE;
    }
    ex.pending.append(p, n);
    core_.loop->delivered();
    schedule();
    return n;
  }

  // The next write runs at the end of this turn of the loop, so pieces that arrive together (and
  // the end of the answer, when it comes with them) go out in one write.
  void schedule() {
    if (ex_->pumpPosted) return;
    ex_->pumpPosted = true;
    asio::post(core_.io, [self = shared_from_this(), ex = ex_.get()] {
      if (self->ex_.get() != ex) return;
      ex->pumpPosted = false;
      self->pump();
    });
  }

  // Writes what has arrived once the previous write is done; the header goes first even before
  // any body, and the answer ends when the upstream has ended and everything is out.
  void pump() {
    auto& ex = *ex_;
    if (ex.writing || !ex.sr || ex.finishing) return;
    const bool last = ex.upstreamEnded;
    if (ex.pending.empty() && !last && ex.headerSent) {
      if (ex.broken) close();
      return;
    }
    std::swap(ex.pending, ex.inflight);
    ex.pending.clear();
    auto& body = ex.res->body();
    body.data = ex.inflight.empty() ? nullptr : ex.inflight.data();
    body.size = ex.inflight.size();
    body.more = !last;
    ex.finishing = last;
    ex.writing = true;
    auto next = [self = shared_from_this()](beast::error_code ec, std::size_t) { self->written(ec); };
    if (!ex.headerSent && body.data == nullptr && !last) {
      ex.headerSent = true;
      http::async_write_header(stream_, *ex.sr, std::move(next));
      return;
    }
    ex.headerSent = true;
    http::async_write(stream_, *ex.sr, std::move(next));
  }

  void written(beast::error_code ec) {
    if (!ex_) return;
    auto& ex = *ex_;
    ex.writing = false;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return leave();
    if (ex.finishing) return done(ex.res->keep_alive());
    if (ex.attached) resume(CURLPAUSE_RECV);
    pump();
  }

  // Upstream status 300 or more: the problem goes to the notification and to the CLI.
  void answerProblem() {
    auto& ex = *ex_;
    const int status = ex.head.status;
    const Problem p = statusProblem(status, ex.errorBody);
    if (core_.notify) core_.notify(p);
    auto res = std::make_shared<http::response<http::string_body>>();
    copyFields(*res, ex.head);
    writeProblem(*res, status < 400 ? 502 : static_cast<unsigned>(status), p);
    send(std::move(res), ex.keepAlive && ex.bodyDone);
  }

  // The exchange failed before an answer arrived: the network problem, unless the request's
  // context has ended (the CLI left or the relay stops), which the callers rule out.
  void failed() {
    if (core_.notify) core_.notify(NetworkProblem);
    answer(502, NetworkProblem, ex_ && ex_->keepAlive && ex_->bodyDone);
  }

  void answer(unsigned status, const Problem& p, bool keepAlive) {
    auto res = std::make_shared<http::response<http::string_body>>();
    writeProblem(*res, status, p);
    send(std::move(res), keepAlive);
  }

  void send(std::shared_ptr<http::response<http::string_body>> res, bool keepAlive) {
    res->version(11);
    res->keep_alive(keepAlive);
    if (ex_) ex_->finishing = true;
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->done(res->keep_alive());
    });
  }

  void refuse(std::string_view text) {
    auto msg = std::make_shared<std::string>(text);
    asio::async_write(stream_, asio::buffer(*msg), [self = shared_from_this(), msg](beast::error_code, std::size_t) { self->close(); });
  }

  // The answer is out: read the next request, or close.
  void done(bool keepAlive) {
    if (!keepAlive) return close();
    keepAlive_ = true;
    if (watching_) {
      stream_.socket().cancel();  // the watching read ends; its handler goes on with next()
      return;
    }
    next();
  }

  void next() {
    if (!keepAlive_ || !stream_.socket().is_open()) return close();
    keepAlive_ = false;
    ex_.reset();
    readNext();
  }

  // Callers hold a reference of their own: dropping `keep` must not end the session under them.
  void detach() {
    if (ex_ && ex_->attached) {
      ex_->attached = false;
      if (core_.loop) core_.loop->remove(ex_->easy.get());
      if (core_.spare.size() < spareHandles) core_.spare.push_back(std::move(ex_->easy));
      ex_->keep.reset();
    }
  }

  void close() {
    beast::error_code ec;
    answerTimer_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  core& core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::unique_ptr<exchange> ex_;
  asio::steady_timer answerTimer_;
  bool watching_ = false;
  bool keepAlive_ = false;
};

}  // namespace

void core::accept() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors, for instance: try again shortly instead of spinning.
      retry->expires_after(50ms);
      retry->async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    std::make_shared<session>(*this, std::move(socket))->begin();
    if (sessions.size() >= connectionCap) {
      acceptPaused = true;
      return;
    }
    accept();
  });
}

void core::ended(session* s) {
  sessions.erase(s);
  if (acceptPaused && !stopping) {
    acceptPaused = false;
    accept();
  }
}

void core::shutdown() {
  stopping = true;
  beast::error_code ec;
  acceptor->close(ec);
  retry->cancel();
  for (session* s : std::vector<session*>(sessions.begin(), sessions.end())) s->abort();
  loop->close();
  io.stop();
}

Server::Server(std::unique_ptr<core> c) : relay(std::move(c)), URL("http://" + relay->address + "/v1") {}

Server::~Server() { Stop(); }

void Server::Stop() {
  std::call_once(relay->once, [this] {
    asio::post(relay->io, [c = relay.get()] { c->shutdown(); });
    relay->thread.join();
  });
}

common::Result<std::unique_ptr<Server>> Start(std::string_view endpoint, std::string_view token,
                                              std::string_view localKey, Notify notify) {
  if (!ValidEndpoint(endpoint)) return common::Fail(std::string(errLine));
  return start(listenAddress, endpoint, token, localKey, std::move(notify));
}

common::Result<std::unique_ptr<Server>> start(std::string_view listen, std::string_view endpoint,
                                              std::string_view token, std::string_view localKey, Notify notify,
                                              limits timing) {
  if (localKey.size() < 32 || token.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) {
    return common::Fail(std::string(errCredentials));
  }
  curlGlobal();
  auto upstream = parseLine(endpoint);
  if (!upstream) return common::Fail(NetworkProblem);

  auto c = std::make_unique<core>();
  const auto at = parseListen(listen);
  beast::error_code ec;
  c->acceptor.emplace(c->io);
  if (at) {
    c->acceptor->open(tcp::v4(), ec);
    if (!ec) c->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) c->acceptor->bind(*at, ec);
    if (!ec) c->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  }
  if (!at || ec) return common::Fail(std::string(errPort));
  const auto local = c->acceptor->local_endpoint(ec);
  if (ec) return common::Fail(std::string(errPort));

  c->upstream = std::move(*upstream);
  c->token = std::string(token);
  c->bearer = "Bearer " + std::string(localKey);
  c->address = local.address().to_string() + ":" + std::to_string(local.port());
  c->notify = std::move(notify);
  c->timing = timing;
  c->connectionCap = connectionCap();
  c->retry.emplace(c->io);
  c->loop.emplace(c->io, [](CURL* easy, CURLcode rc) {
    session* s = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &s);
    s->upstreamDone(rc);
  });
  c->accept();
  auto thread = common::NewThread([io = &c->io] { io->run(); });
  if (!thread) return common::Fail(std::string(common::errNoThread));
  c->thread = std::move(*thread);
  return std::make_unique<Server>(std::move(c));
}

}  // namespace relay
