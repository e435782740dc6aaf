#pragma once

// The connection check: every piece between Codex and the service looked at in order, each
// with a verdict, the reason and what to do, in Chinese. The report never holds the token, the
// local key or anything of a request.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/controller.h"
#include "app/paths.h"
#include "common/context.h"
#include "common/lines.h"
#include "relay/failure.h"

namespace doctor {

// What one check found, as the report shows it: "✓ what — why — what to do", or ✗.
struct Finding {
  bool ok = true;
  std::string what;
  std::string why;
  std::string todo;
  bool note = false;  // worth knowing, yet nothing fails: shown with "!" and counted as passed
  // Its answer could not be read, so nothing is known: shown with "?", neither passed nor failed.
  bool unchecked = false;
};
std::string Format(const Finding& finding);
// The report's heading, naming the time it was made (local time).
std::string Heading(std::chrono::system_clock::time_point at);
// The report's end: everything passed, or how many findings need something done; with nothing
// failed, how many could not be checked.
std::string Summary(int failed, int unchecked);

// The periods of the relay's failures.
inline constexpr std::string_view sinceStart = "自启动以来";
inline constexpr std::string_view lastDay = "近 24 小时";

// What the check looks at.
struct Setup {
  app::Paths paths;        // the assistant's files and Codex's, and where the CLI gets installed
  app::Settings settings;  // the line, the model and the local key the check expects
  // The relay's recent failures, over the period that `failuresPeriod` names (sinceStart for this
  // process's relay, lastDay from the usage records); nothing when they cannot be read.
  std::optional<relay::Failures> failures;
  std::string failuresPeriod;
  // The line the newest recent request went over, from the usage records (the relay may run in
  // another process); nothing without such a request.
  const common::Line* lineInUse = nullptr;
  // The user's login shell, whose environment is read for proxy settings; empty: not read.
  std::string loginShell;
  // Also one real streamed turn through the relay: it uses the user's quota.
  bool turn = false;
  // The folder Codex would start in, whose .codex/config.toml files (up to the root) Codex lays
  // over config.toml; empty: none.
  std::string projectDir;
};

// Runs the checks in order and hands each finding to `emit` (on the calling thread) as soon as it
// is ready; the slow ones run side by side, so the whole takes about 10 s at most without the
// turn. Stops early once `ctx` ends. The number of findings that failed; nothing when `ctx`
// ended the check early.
std::optional<int> Run(const common::Context::Ptr& ctx, const Setup& setup, const std::function<void(const Finding&)>& emit);
// The whole report, a text each to `out`: the heading, a finding per check, the summary (marked
// `last`; it says so when `ctx` ended the check early). True when every check passed.
bool Report(const common::Context::Ptr& ctx, const Setup& setup,
            const std::function<void(const std::string& text, bool last)>& out);
// The user's login shell, for Setup: SHELL when it is an absolute path, else the account's entry.
std::string LoginShell();

// What the config.toml check says of a config.toml the assistant has not set up yet; `status`
// says the same.
inline constexpr std::string_view notConfigured = "尚未由连接助手配置";

// Which line the newest request went over, `used`, beside the `chosen` one, and why: the
// check's finding, whose reason `status` shows.
Finding LineInUse(const common::Line& used, const common::Line& chosen);

// The relay's failures since the process started: all counted, the newest `keep` kept. Any
// thread.
class FailureLog {
 public:
  void Add(const relay::Failure& f);
  relay::Failures Recent() const;
  static constexpr std::size_t keep = 20;

 private:
  mutable std::mutex mu_;
  relay::Failures failures_;
};

}  // namespace doctor
