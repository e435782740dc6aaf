#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "relay/failure.h"
#include "relay/health.h"
#include "relay/problem.h"
#include "relay/usage.h"

namespace relay {

class core;

// A running relay on a loopback listener: it admits the local CLI with the local key and
// forwards its three API calls to the line with the token, streaming answers back.
class Server {
 public:
  explicit Server(std::unique_ptr<core> c);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The base URL of the listener's address.
  const std::string& BaseURL() const { return URL; }
  // Closes the listener and every connection at once, active streams included, and drops the
  // idle upstream connections; the port is free when it returns. Safe from any thread and more
  // than once; a concurrent second call returns when the first has finished.
  void Stop();

 private:
  std::unique_ptr<core> relay;
  std::string URL;
};

// Where Start listens.
inline constexpr std::string_view ListenAddress = "127.0.0.1:17861";
// The shortest local key the relay takes.
inline constexpr std::size_t MinLocalKey = 32;

// The relay's base URL for the CLI: "http://", a listener's address, the route prefix.
std::string BaseURL(std::string_view address);

extern const std::string_view errCredentials;
extern const std::string_view errPort;

// The relay's time limits. Start always uses these defaults; a test passes shorter ones to start.
struct limits {
  std::chrono::milliseconds header{5'000};         // to read a request's header block
  std::chrono::milliseconds body{10'000};          // to receive each piece of a request body, once asked for
  std::chrono::milliseconds idle{60'000};          // a kept-alive connection waiting for its next request
  std::chrono::milliseconds answerHeader{120'000};  // from the end of the request to the answer's headers
  std::chrono::milliseconds lineDown{30'000};      // a line that could not be reached is passed over
  std::chrono::milliseconds connect{10'000};       // to reach a line: the connection, a proxy's tunnel and TLS
};

// Where a request goes when the chosen line cannot be reached, and who hears of it.
struct failover {
  std::string backup;  // the other line's base URL; empty: no failover
  LineNotice told;
};

// Starts a relay for `endpoint` (one of the two lines) on 127.0.0.1:17861, with the other line
// as the backup. `record`, when set, is told what each exchange cost; `told`, when set, of each
// change of the line that answers.
common::Result<std::unique_ptr<Server>> Start(std::string_view endpoint, std::string_view token,
                                              std::string_view localKey, Notify notify, Record record = {},
                                              LineNotice told = {});
// Start without the line test, on `listen` ("127.0.0.1:0" picks a free port), with the backup
// that `other` names (none by default).
common::Result<std::unique_ptr<Server>> StartOn(std::string_view listen, std::string_view endpoint,
                                              std::string_view token, std::string_view localKey, Notify notify,
                                              limits timing = {}, Record record = {}, failover other = {});

}  // namespace relay
