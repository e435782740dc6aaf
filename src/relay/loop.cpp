#include "relay/loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "common/curl.h"
#include "relay/socket_written.h"

namespace relay {

namespace asio = boost::asio;

struct curlLoop::watch {
  watch(asio::io_context& io, curl_socket_t s) : fd(s), desc(io), ahead(io) {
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
  CURL* easy = nullptr;  // an added transfer on this connection, to learn its TLS session from
  // The socket's TLS session goes with it; curl closes the socket through this loop, and the
  // watch goes with the socket.
  heldRecords ahead;

  // The socket is closing (or the loop is): outstanding waits end as aborted, curl keeps the
  // descriptor.
  void drop() {
    gone = true;
    ahead.close();
    desc.release();
  }
};

namespace {

// Turns in a row that one readable socket is given, so records read ahead leave together.
constexpr int readTurns = 16;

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
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &curlLoop::onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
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
    w->ahead.unstarve();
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
  static_cast<curlLoop*>(self)->records_.prepare(static_cast<SSL_CTX*>(sslctx));
  return common::PrepareContext(sslctx);
}

// curl (7.88) closes some sockets without the close hook: a connection it gives up before it
// stands (a transfer removed while connecting, a losing address) and its resolver's socket pair.
// The kernel drops such a socket's registration with it, so a connection under the same number
// must not inherit the old watch: no wait on it would ever end. (The resolver's next pair may
// inherit one; curl also polls its resolver on a timer.)
curl_socket_t curlLoop::onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t s = ::socket(address->family, address->socktype, address->protocol);
  if (s != CURL_SOCKET_BAD) static_cast<curlLoop*>(self)->release(s);
  return s;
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

// Offers curl the records the connection's TLS layer holds; true while such a read is posted.
bool curlLoop::offer(const std::shared_ptr<watch>& w) {
  switch (w->ahead.offer((w->want & CURL_POLL_IN) != 0)) {
    case heldRecords::step::read:
      asio::post(io_, [this, w] { fire(w, 0, true); });
      return true;
    case heldRecords::step::posted:
      return true;
    case heldRecords::step::pause:
      w->ahead.pause([this, w] {
        if (!w->gone) offer(w);
      });
      return false;
    case heldRecords::step::none:
      return false;
  }
  return false;
}

void curlLoop::fire(const std::shared_ptr<watch>& w, int dir, bool offered) {
  if (offered) {
    w->ahead.taken();
  } else {
    w->waiting[dir] = false;
  }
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
    w.ahead.starve();
    delivered_ = false;
    act(w.fd, CURL_CSELECT_IN);
    if (delivered_) w.ahead.moved();
    if (w.ahead.starved() || (w.want & CURL_POLL_IN) == 0 || !w.ahead.held()) break;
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
  records_.clear();
  curl_multi_socket_action(multi_, s, mask, &running);
  readRecords();
  // Timers carry curl's own work and the effect of a resumed or added transfer, any of which may
  // give a stalled socket something to write.
  if (s == CURL_SOCKET_TIMEOUT) unstall();
  finished();
}

// A connection that read a record may hold more of them than curl took. curl makes a
// connection's TLS session during the handshake, after it has asked for the socket, so the
// session is learnt here, from a transfer on the connection.
void curlLoop::readRecords() {
  if (records_.empty()) return;
  for (auto& [fd, w] : watches_) {
    if (w->ahead.session() == nullptr && w->easy != nullptr) w->ahead.learn(sessionOf(w->easy));
    if (w->ahead.session() == nullptr || !records_.read(w->ahead.session())) continue;
    w->ahead.moved();
    if (w.get() != taking_) offer(w);
  }
  records_.clear();
}

void curlLoop::finished() {
  if (multi_ == nullptr) return;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE) done_(msg->easy_handle, msg->data.result);
  }
}

}  // namespace relay
