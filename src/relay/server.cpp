/*
 * Brings the relay up, runs its accept loop and takes it down. StartOn validates its input, binds
 * the listener and fills the core before it starts the thread that runs the event loop; after
 * that, Stop reaches the core's state by posting to that loop and then joins the thread. Accepting
 * is a chain in which each accept arms the next, pauses at connectionCap until ended() resumes it,
 * or stops once the acceptor is closed.
 */
#include "relay/server.h"

#include <algorithm>
#include <optional>

#include <boost/asio/post.hpp>
#include <curl/curl.h>
#include <sys/resource.h>

#include "common/file.h"
#include "common/lines.h"
#include "common/thread.h"
#include "relay/check.h"
#include "relay/core.h"
#include "relay/session.h"
#include "common/curl.h"

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string_view errCredentials = "连接凭据缺失，请重新连接。";
const std::string_view errPort = "本机连接端口已被占用，请关闭其他连接助手后重试。";

namespace {

std::optional<lineURL> parseLine(std::string_view endpoint) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  // curl reads a C string, and a string_view need not end in a null byte.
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
  // Without flags curl reports no port when the URL names none, so a missing port is not an error
  // here.
  const auto port = part(CURLUPART_PORT);
  lineURL l{text, *scheme + "://" + *host + (port ? ":" + *port : ""), *path};
  while (l.path.ends_with('/')) l.path.pop_back();
  return l;
}

// Takes a numeric IPv4 address and a decimal port, split at the last colon; a host name yields
// nothing.
std::optional<tcp::endpoint> parseListen(std::string_view listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address_v4(std::string(listen.substr(0, colon)), ec);
  unsigned port = 0;
  const auto digits = listen.substr(colon + 1);
  // At most five digits keeps the sum below at 99999 or less, so it cannot overflow; "70000" gets
  // through here and fails the range check after the loop.
  if (ec || digits.empty() || digits.size() > 5) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return tcp::endpoint(addr, static_cast<unsigned short>(port));
}

// Each CLI connection may hold two descriptors (its own and an upstream connection over
// HTTP/1.1); a quarter of the limit leaves the rest of the program ample room. The limit is
// the hard one where the system allows it: a user's soft default of 1,024 would cap the relay
// below what a busy Codex opens.
std::size_t connectionCap() {
  constexpr rlim_t most = 256, least = 16, reserve = 64;
  common::RaiseFileLimit();
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return most;
  // rlim_t is unsigned, hence the test before subtracting. A limit of 1,024 gives (1024 - 64) / 4
  // = 240; 100 gives 9, raised to 16; 10,240 gives 2,544, cut to 256.
  return std::clamp((files.rlim_cur > reserve ? files.rlim_cur - reserve : 0) / 4, least, most);
}

}  // namespace

void core::accept() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
    // Closing the acceptor completes the pending accept with an error; leaving here keeps that
    // from being taken for a failure worth retrying.
    if (!acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors, for instance: try again shortly instead of spinning.
      retry->expires_after(50ms);
      retry->async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    // The set holds plain pointers and keeps no session alive. The session's pending handlers do
    // that, and its destructor removes the entry through ended().
    auto s = std::make_shared<session>(*this, std::move(socket));
    sessions.insert(s.get());
    s->begin();
    // The connection that reaches the cap is still served; with no accept armed, later ones wait
    // in the listen backlog.
    if (sessions.size() >= connectionCap) {
      acceptPaused = true;
      return;
    }
    accept();
  });
}

// Runs from the session's destructor, so `s` serves only as a key. The acceptPaused test keeps a
// second accept from being armed beside a pending one.
void core::ended(session* s) {
  sessions.erase(s);
  if (acceptPaused && !stopping) {
    acceptPaused = false;
    accept();
  }
}

void core::leaveLine(const lineURL& line) {
  // A session may end while another leaves; each is held while it moves.
  std::vector<std::shared_ptr<session>> open;
  for (session* s : sessions) {
    // lock() gives nothing for a session whose destruction has begun, and that one is passed over.
    if (auto held = s->weak_from_this().lock()) open.push_back(std::move(held));
  }
  for (const auto& s : open) s->leave(line);
}

void core::shutdown() {
  // Set first, so that sessions ending below do not resume accepting through ended().
  stopping = true;
  beast::error_code ec;
  acceptor->close(ec);
  retry->cancel();
  // Walks a copy, because a dropped session may be destroyed and erase itself from the set.
  for (session* s : std::vector<session*>(sessions.begin(), sessions.end())) s->drop();
  loop->close();
  // Makes run() return, which is what the join in Stop() waits for.
  io.stop();
}

std::string BaseURL(std::string_view address) { return "http://" + std::string(address) + std::string(RoutePrefix); }

// `relay` is declared before URL and so is initialised first; the address has to be read through
// it, as `c` is empty by then.
Server::Server(std::unique_ptr<core> c) : relay(std::move(c)), URL(relay::BaseURL(relay->fixed.address)) {}

Server::~Server() { Stop(); }

void Server::Stop() {
  std::call_once(relay->once, [this] {
    asio::post(relay->io, [c = relay.get()] { c->shutdown(); });
    relay->thread.join();
  });
}

common::Result<std::unique_ptr<Server>> Start(std::string_view endpoint, std::string_view token,
                                              std::string_view localKey, Notify notify, Record record,
                                              LineNotice told) {
  if (!ValidEndpoint(endpoint)) return common::Fail(std::string(errLine));
  const std::string backup(common::OtherLine(endpoint).endpoint);
  return StartOn(ListenAddress, endpoint, token, localKey, std::move(notify), {}, std::move(record),
               {backup, std::move(told)});
}

common::Result<std::unique_ptr<Server>> StartOn(std::string_view listen, std::string_view endpoint,
                                              std::string_view token, std::string_view localKey, Notify notify,
                                              limits timing, Record record, failover other) {
  // A token of nothing but whitespace counts as missing, and a local key of 31 bytes is refused.
  if (localKey.size() < MinLocalKey || token.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) {
    return common::Fail(std::string(errCredentials));
  }
  common::CurlGlobal();
  auto upstream = parseLine(endpoint);
  if (!upstream) return common::Fail(NetworkProblem);
  std::optional<lineURL> backup;
  if (!other.backup.empty()) {
    // A backup that is named but cannot be parsed fails the start rather than silently leaving the
    // relay without failover.
    backup = parseLine(other.backup);
    if (!backup) return common::Fail(NetworkProblem);
  }

  auto c = std::make_unique<core>();
  const auto at = parseListen(listen);
  beast::error_code ec;
  c->acceptor.emplace(c->io);
  if (at) {
    c->acceptor->open(tcp::v4(), ec);
    // Must precede bind to have effect; it lets a restarted relay take the port while old
    // connections are still in TIME_WAIT. Each step runs only if the one before succeeded, so `ec`
    // keeps the first error.
    if (!ec) c->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) c->acceptor->bind(*at, ec);
    if (!ec) c->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  }
  if (!at || ec) return common::Fail(std::string(errPort));
  const auto local = c->acceptor->local_endpoint(ec);
  if (ec) return common::Fail(std::string(errPort));

  c->fixed = {std::move(*upstream),
              std::move(backup),
              std::string(token),
              "Bearer " + std::string(localKey),
              local.address().to_string() + ":" + std::to_string(local.port()),
              std::move(notify),
              std::move(record),
              timing};
  // Requests tell lines apart by address, so this gets the objects inside `fixed`, once they are
  // in place, and not the moved-from locals.
  c->health.emplace(c->fixed.upstream, c->fixed.backup ? &*c->fixed.backup : nullptr, timing.lineDown,
                    std::move(other.told));
  c->connectionCap = connectionCap();
  c->retry.emplace(c->io);
  c->loop.emplace(c->io, &exchange::finished);
  // Armed before the thread starts, since run() returns at once when the loop has no work.
  c->accept();
  // The pointer stays valid when `c` moves into the Server, because the core itself stays where it
  // is on the heap.
  auto thread = common::NewThread([io = &c->io] { io->run(); });
  if (!thread) return common::Fail(std::string(common::errNoThread));
  c->thread = std::move(*thread);
  return std::make_unique<Server>(std::move(c));
}

}  // namespace relay
