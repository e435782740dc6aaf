#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/exchange.h"
#include "relay/loop.h"
#include "relay/server.h"
#include "relay/session.h"

namespace relay {

// Everything one relay holds: its settings, its thread and io_context, the listener, the
// upstream loop and the open sessions. Only the relay's thread touches it after start; the
// sessions see it through sessionHost alone.
class core final : public sessionHost {
 public:
  relaySettings fixed;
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
  boost::asio::io_context io{1};
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::optional<curlLoop> loop;
  handlePool spare;
  std::optional<lineHealth> health;
  std::optional<boost::asio::steady_timer> retry;

  void accept();
  void shutdown();

  // sessionHost
  const relaySettings& settings() const override { return fixed; }
  boost::asio::io_context& context() override { return io; }
  curlLoop& upstreamLoop() override { return *loop; }
  handlePool& handles() override { return spare; }
  lineHealth& lines() override { return *health; }
  void leaveLine(const lineURL& line) override;
  // It leaves the set, and a paused listener accepts again.
  void ended(session* s) override;
};

}  // namespace relay
