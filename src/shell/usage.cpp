// Usage: the recorder's trouble notice, the window's read and `orvane-assistant usage`.
#include <charconv>
#include <cstdio>

#include "common/thread.h"
#include "shell/bridge.h"
#include "shell/commands.h"
#include "shell/shell.h"
#include "usage/store.h"

namespace shell {
namespace {

constexpr int defaultDays = 30;

bool validDays(int days) { return days >= 1 && days <= static_cast<int>(usage::kept.count()); }

}  // namespace

void usageTrouble() {
  auto& s = shared();
  if (s.usageTold.load()) return;
  // As with a relay problem: a notice that finds an action running waits for the next trouble.
  besideActions([&s] {
    if (!s.usageTold.exchange(true)) macUpdate(usage::errNotKept, {.connected = s.controller->Connected()});
  });
}

// The usage report on standard output, read beside a running window; 0 on success, 1 when it
// cannot be read.
int usageCommand(const arguments& args) {
  int days = defaultDays;
  const bool json = args.contains("--json");
  if (const auto n = args.find("--days"); n != args.end()) {
    const std::string_view text = n->second;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
    if (ec != std::errc() || end != text.data() + text.size() || !validDays(days)) return wrongArgument("usage", "--days");
  }
  auto dirs = userDirectories();
  if (!dirs) {
    complain(dirs.error().Message());
    return 1;
  }
  const auto summary = usage::Summarize(dirs->assistant, days, usage::Clock::now());
  if (!summary) {
    complain(summary.error().Message());
    return 1;
  }
  const std::string out = json ? usage::JSON(*summary) + "\n" : usage::Text(*summary);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace shell

extern "C" void assistantUsage(std::int32_t days) {
  using namespace shell;
  auto& s = shared();
  if (s.quitting.load()) return;
  const int wanted = validDays(days) ? days : defaultDays;
  const auto started = s.usageReader.Start([&s, wanted] {
    const auto summary = usage::Summarize(s.assistantDir, wanted, usage::Clock::now());
    const std::string json = summary ? usage::JSON(*summary) : usage::ErrorJSON(summary.error().Message());
    if (!s.quitting.load()) assistantUsageReport(json.c_str());
  });
  if (!started) assistantUsageReport(usage::ErrorJSON(common::errNoThread).c_str());
}
