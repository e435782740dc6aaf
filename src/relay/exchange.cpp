#include "relay/exchange.h"

#include <algorithm>
#include <cstring>

#include "relay/loop.h"
#include "relay/problem.h"
#include "relay/transport.h"

namespace relay {
namespace {

// Per stream: one upload piece and at most two answer pieces (one being written, one waiting).
constexpr std::size_t uploadPiece = 64 * 1024;
constexpr std::size_t answerPending = 128 * 1024;
constexpr long curlBuffer = 64 * 1024;
constexpr std::size_t spareHandles = 16;

}  // namespace

std::pair<easyHandle, bool> handlePool::take() {
  if (spare_.empty()) return {easyHandle(curl_easy_init(), &curl_easy_cleanup), true};
  easyHandle easy = std::move(spare_.back());
  spare_.pop_back();
  return {std::move(easy), false};
}

void handlePool::give(easyHandle easy) {
  if (spare_.size() < spareHandles) spare_.push_back(std::move(easy));
}

bool exchange::start(const upstreamRequest& req, std::shared_ptr<void> keep) {
  asked_ = false;
  connected_ = false;
  auto [easy, fresh] = pool_.take();
  easy_ = std::move(easy);
  CURL* e = easy_.get();
  if (e == nullptr) return false;
  curl_slist* list = nullptr;
  for (const auto& f : req.fields) {
    curl_slist* next = curl_slist_append(list, f.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return false;
    }
    list = next;
  }
  fields_.reset(list);
  if (fresh) {
    transport(e);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, curlBuffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &exchange::onHeader);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &exchange::onData);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &exchange::onRead);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &exchange::onConnected);
    loop_.prepare(e);
  }
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect.count()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  if (!req.post) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    bodyComplete_ = true;
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.length ? static_cast<curl_off_t>(*req.length) : -1));
    bodyComplete_ = req.length == 0u;
    if (!bodyComplete_) {
      // A short declared body needs no more room than itself.
      pieceCap_ = static_cast<std::size_t>(std::min<std::uint64_t>(uploadPiece, req.length.value_or(uploadPiece)));
      piece_ = std::make_unique<char[]>(pieceCap_);
    }
  }
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  loop_.add(e);
  running_ = true;
  keep_ = std::move(keep);
  return true;
}

void exchange::release() {
  if (!running_) return;
  running_ = false;
  loop_.remove(easy_.get());
  pool_.give(std::move(easy_));
  keep_.reset();
}

void exchange::finished(CURL* easy, CURLcode rc) {
  exchange* ex = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &ex);
  const auto keep = ex->keep_;  // the client outlives the report
  if (rc != CURLE_OK) {  // only a failure asks whether the line was reached
    curl_off_t handshake = 0;
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshake);
    ex->secured_ = handshake > 0;
  }
  ex->release();
  ex->client_.transferEnded(rc);
}

void exchange::arrived(std::size_t n, bool last) {
  pieceOff_ = 0;
  pieceLen_ = n;
  uploaded_ += n;
  if (uploaded_ > bodyLimit) overLimit_ = true;
  if (last) {
    bodyComplete_ = true;
    if (n == 0) client_.requestSent();
  }
  resume(CURLPAUSE_SEND);
}

void exchange::takeAnswer(std::string& out) {
  out.clear();
  std::swap(out, pending_);
  if (running_) resume(CURLPAUSE_RECV);
}

void exchange::resume(int direction) {
  if ((pauseMask_ & direction) == 0) return;
  pauseMask_ &= ~direction;
  loop_.pause(easy_.get(), pauseMask_);
}

// curl's callbacks are C frames that no exception may cross: one that is thrown ends the transfer
// as a failure instead (a write error, an aborted read).
size_t exchange::onHeader(char* data, size_t size, size_t n, void* self) noexcept {
  try {
    return static_cast<exchange*>(self)->header(std::string_view(data, size * n));
  } catch (...) {
    return 0;
  }
}

size_t exchange::onData(char* data, size_t size, size_t n, void* self) noexcept {
  try {
    return static_cast<exchange*>(self)->data(data, size * n);
  } catch (...) {
    return 0;
  }
}

size_t exchange::onRead(char* buf, size_t size, size_t n, void* self) noexcept {
  try {
    return static_cast<exchange*>(self)->read(buf, size * n);
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}

// Called once the connection stands (TLS included) or was taken over, before the request goes.
int exchange::onConnected(void* self, char*, char*, int, int) noexcept {
  static_cast<exchange*>(self)->connected_ = true;
  return CURL_PREREQFUNC_OK;
}

size_t exchange::header(std::string_view text) {
  loop_.delivered();
  if (!firstByte_) firstByte_ = std::chrono::steady_clock::now();
  if (phase_ != phase::waiting) return text.size();  // trailers are not passed on
  switch (takeHeader(head_, text)) {
    case headStep::more:
      return text.size();
    case headStep::broken:
      return 0;  // curl ends the transfer, and the CLI is told of a network problem
    case headStep::complete:
      break;
  }
  if (head_.status >= 300) {
    phase_ = phase::problem;  // the body is read for the problem; the answer goes out at the end
  } else {
    client_.answerStarted();
    phase_ = phase::passing;
  }
  return text.size();
}

size_t exchange::data(const char* p, size_t n) {
  if (phase_ == phase::problem) {
    const size_t take = std::min(n, errorBodyCap - problemBody_.size());
    problemBody_.append(p, take);
    received_ += take;
    loop_.delivered();
    return take == n ? n : 0;  // past the cap the reading simply ends
  }
  if (!pending_.empty() && pending_.size() + n > answerPending) {
    pauseMask_ |= CURLPAUSE_RECV;
    return CURL_WRITEFUNC_PAUSE;
  }
  pending_.append(p, n);
  received_ += n;
  loop_.delivered();
  client_.answerArrived();
  return n;
}

bool exchange::unreached(CURLcode rc) const {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // no limit but the connect timeout is set on a transfer
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return !secured_ && !asked_ && !firstByte_;
    default:
      return false;
  }
}

// curl wants request body: hand over what has arrived, or pause until more does.
size_t exchange::read(char* buf, size_t size) {
  asked_ = true;
  if (overLimit_) return CURL_READFUNC_ABORT;
  if (pieceOff_ == pieceLen_) {
    if (bodyComplete_) return 0;
    client_.bodyWanted();
    pauseMask_ |= CURLPAUSE_SEND;
    return CURL_READFUNC_PAUSE;
  }
  const size_t n = std::min(size, pieceLen_ - pieceOff_);
  std::memcpy(buf, piece_.get() + pieceOff_, n);
  pieceOff_ += n;
  if (bodyComplete_ && pieceOff_ == pieceLen_) client_.requestSent();
  return n;
}

}  // namespace relay
