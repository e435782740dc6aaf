#include "relay/loop.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "common/curl.h"
#include "relay/socket_written.h"

namespace relay {

namespace asio = boost::asio;

struct curlLoop::watch {
  watch(asio::io_context& io, curl_socket_t s) : fd(s), desc(io), retry(io) {
    boost::system::error_code ec;
    desc.assign(s, ec);
    gone = ec.failed();
  }
  curl_socket_t fd;
  asio::posix::stream_descriptor desc;
  int want = 0;            // CURL_POLL_IN / CURL_POLL_OUT bits
  bool waiting[2] = {};    // a wait is outstanding per direction
  bool stalled = false;    // curl wants to write but wrote nothing when it could
  bool gone = false;
  // The connection's TLS session, once curl has made it. It lives as long as the socket, which
  // curl closes through this loop, and the watch goes with the socket.
  const SSL* tls = nullptr;
  CURL* easy = nullptr;      // an added transfer on this connection, to learn `tls` from
  bool offered = false;      // a read is posted for bytes the TLS layer holds
  // The last read moved nothing: the rest of a record is on its way, or curl waits for
  // something else. Such bytes are offered again after a pause that doubles while nothing moves.
  bool starved = false;
  int backoff = 0;  // ms
  bool retrying = false;
  asio::steady_timer retry;

  // The socket is closing (or the loop is): outstanding waits end as aborted, curl keeps the
  // descriptor.
  void drop() {
    gone = true;
    retry.cancel();
    desc.release();
  }
};

namespace {

// Records read ahead per socket read; a few of the 4 KiB records a streaming server sends.
constexpr long readAhead = 64 * 1024;
constexpr int readTurns = 16;

const SSL* tlsOf(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL) {
    return nullptr;
  }
  return static_cast<const SSL*>(info->internals);
}

}  // namespace

curlLoop::curlLoop(asio::io_context& io, std::function<void(CURL*, CURLcode)> done)
    : io_(io), done_(std::move(done)), multi_(curl_multi_init()), timer_(io) {
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &curlLoop::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &curlLoop::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // curl sizes its idle pool by the handles currently added; with one handle per exchange that
  // closes connections whenever traffic dips, so a fixed size keeps them for reuse (they still
  // go after 90 s idle).
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
}

curlLoop::~curlLoop() { close(); }

void curlLoop::prepare(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &curlLoop::onCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &curlLoop::onContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
}

void curlLoop::add(CURL* easy) { curl_multi_add_handle(multi_, easy); }

void curlLoop::remove(CURL* easy) {
  curl_multi_remove_handle(multi_, easy);
  for (auto& [fd, w] : watches_) {
    if (w->easy == easy) w->easy = nullptr;
  }
}

void curlLoop::pause(CURL* easy, int pauseMask) {
  curl_easy_pause(easy, pauseMask);
  // A resumed transfer takes records its connection's TLS layer may already hold; over HTTP/2
  // the server may be waiting for the window those records open, so no new bytes would come.
  for (auto& [fd, w] : watches_) {
    w->starved = false;
    offer(w);
  }
  finished();
}

void curlLoop::close() {
  if (multi_ == nullptr) return;
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  timer_.cancel();
  for (auto& [fd, w] : watches_) w->drop();
  watches_.clear();
}

int curlLoop::onSocket(CURL* easy, curl_socket_t s, int what, void* self, void*) {
  auto* loop = static_cast<curlLoop*>(self);
  if (what == CURL_POLL_REMOVE) {
    // An idle pooled connection stays registered for its next exchange; it is released when
    // curl closes it.
    if (const auto it = loop->watches_.find(s); it != loop->watches_.end()) it->second->want = 0;
    return 0;
  }
  auto& w = loop->watches_[s];
  if (!w) w = std::make_shared<watch>(loop->io_, s);
  if (w->gone) {
    loop->watches_.erase(s);
    return -1;
  }
  w->easy = easy;
  if ((what & CURL_POLL_OUT) != 0 && (w->want & CURL_POLL_OUT) == 0) w->stalled = false;
  w->want = what & (CURL_POLL_IN | CURL_POLL_OUT);
  loop->arm(w);
  return 0;
}

CURLcode curlLoop::onContext(CURL*, void* sslctx, void* self) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, readAhead);
  SSL_CTX_set_msg_callback(ctx, &curlLoop::onRecord);
  SSL_CTX_set_msg_callback_arg(ctx, self);
  return common::PrepareContext(sslctx);
}

void curlLoop::onRecord(int written, int, int type, const void*, size_t, SSL* tls, void* self) {
  if (written != 0 || type != SSL3_RT_HEADER) return;
  auto& reading = static_cast<curlLoop*>(self)->reading_;
  if (reading.empty() || reading.back() != tls) reading.push_back(tls);
}

int curlLoop::onCloseSocket(void* self, curl_socket_t s) {
  static_cast<curlLoop*>(self)->release(s);
  return ::close(s);
}

void curlLoop::release(curl_socket_t s) {
  const auto it = watches_.find(s);
  if (it == watches_.end()) return;
  it->second->drop();
  watches_.erase(it);
}

// curl moves its timeout on nearly every call; re-arming the reactor's timer each time costs a
// system call, so an earlier wake-up already set is kept. Waking early (or after curl asked to
// delete the timer) is harmless: curl finds nothing due and sets the timer again.
int curlLoop::onTimer(CURLM*, long ms, void* self) {
  auto* loop = static_cast<curlLoop*>(self);
  if (ms < 0) return 0;
  if (ms == 0) {
    // "As soon as possible": a posted call, no timer at all.
    if (!loop->soonPosted_) {
      loop->soonPosted_ = true;
      asio::post(loop->io_, [loop] {
        loop->soonPosted_ = false;
        loop->act(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  if (loop->timerSet_ && loop->timer_.expiry() <= due) return 0;
  loop->timer_.expires_at(due);
  loop->timerSet_ = true;
  loop->timer_.async_wait([loop, generation = ++loop->timerGeneration_](boost::system::error_code ec) {
    if (generation != loop->timerGeneration_) return;  // replaced by an earlier wake-up
    loop->timerSet_ = false;
    if (!ec) loop->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

// Asio starts every wait by re-arming the descriptor (EPOLL_CTL_MOD), which reports a socket
// that is already ready at once, so a wait needs no readiness check of its own.
void curlLoop::arm(const std::shared_ptr<watch>& w) {
  for (int dir = 0; dir < 2; ++dir) {
    const int bit = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
    if ((w->want & bit) == 0 || (dir == 0 ? offer(w) : w->stalled) || w->waiting[dir]) continue;
    w->waiting[dir] = true;
    w->desc.async_wait(dir == 0 ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                       [this, w, dir](boost::system::error_code) { fire(w, dir, false); });
  }
}

// Posts a read for bytes the connection's TLS layer holds (later, if the last read moved
// nothing); true while such a read is posted.
bool curlLoop::offer(const std::shared_ptr<watch>& w) {
  if (w->offered || w->tls == nullptr || (w->want & CURL_POLL_IN) == 0 || SSL_has_pending(w->tls) == 0) {
    return w->offered;
  }
  if (w->starved) {
    retryLater(w);
    return false;
  }
  w->offered = true;
  asio::post(io_, [this, w] { fire(w, 0, true); });
  return true;
}

void curlLoop::retryLater(const std::shared_ptr<watch>& w) {
  if (w->retrying) return;
  w->retrying = true;
  w->backoff = std::min(2 * w->backoff + 1, 64);
  w->retry.expires_after(std::chrono::milliseconds(w->backoff));
  w->retry.async_wait([this, w](boost::system::error_code ec) {
    w->retrying = false;
    if (ec || w->gone) return;
    w->starved = false;
    offer(w);
  });
}

void curlLoop::fire(const std::shared_ptr<watch>& w, int dir, bool offered) {
  (offered ? w->offered : w->waiting[dir]) = false;
  const int bit = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
  if (w->gone || (w->want & bit) == 0) return;
  if (dir == 0) {
    w->stalled = false;  // news from the peer, perhaps the window a stalled upload waits for
    take(*w);
  } else {
    const std::int64_t before = socketWritten(w->fd);
    act(w->fd, CURL_CSELECT_OUT);
    // curl (7.88) keeps asking to write an HTTP/2 upload whose flow-control window is shut; the
    // socket stays writable, so answering every such wish would spin. A socket that took nothing
    // waits for news from the peer (a window update), a timer or a change in what curl wants.
    w->stalled = (w->want & CURL_POLL_OUT) != 0 && before >= 0 && socketWritten(w->fd) == before;
  }
  if (!w->gone) arm(w);
}

// curl takes one record per read; the records read ahead are taken here a few turns in a row,
// so they leave in one write to the CLI instead of one each.
void curlLoop::take(watch& w) {
  taking_ = &w;
  for (int turn = 0; turn < readTurns && !w.gone; ++turn) {
    w.starved = true;  // until a read takes a record or hands curl's data on
    delivered_ = false;
    act(w.fd, CURL_CSELECT_IN);
    if (delivered_) moved(w);
    if (w.starved || w.tls == nullptr || (w.want & CURL_POLL_IN) == 0 || SSL_has_pending(w.tls) == 0) break;
  }
  taking_ = nullptr;
}

void curlLoop::unstall() {
  for (auto& [fd, w] : watches_) {
    if (!w->stalled) continue;
    w->stalled = false;
    arm(w);
  }
}

void curlLoop::act(curl_socket_t s, int mask) {
  if (multi_ == nullptr) return;
  int running = 0;
  reading_.clear();
  curl_multi_socket_action(multi_, s, mask, &running);
  readRecords();
  // Timers carry curl's own work and the effect of a resumed or added transfer, any of which may
  // give a stalled socket something to write.
  if (s == CURL_SOCKET_TIMEOUT) unstall();
  finished();
}

void curlLoop::moved(watch& w) {
  w.starved = false;
  w.backoff = 0;
}

// A connection that read a record may hold more of them than curl took. curl makes a
// connection's TLS session during the handshake, after it has asked for the socket, so the
// session is learnt here, from a transfer on the connection.
void curlLoop::readRecords() {
  if (reading_.empty()) return;
  for (auto& [fd, w] : watches_) {
    if (w->tls == nullptr && w->easy != nullptr) w->tls = tlsOf(w->easy);
    if (w->tls == nullptr || std::ranges::find(reading_, w->tls) == reading_.end()) continue;
    moved(*w);
    if (w.get() != taking_) offer(w);
  }
  reading_.clear();
}

void curlLoop::finished() {
  if (multi_ == nullptr) return;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE) done_(msg->easy_handle, msg->data.result);
  }
}

}  // namespace relay
