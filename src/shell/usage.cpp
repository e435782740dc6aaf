// Usage in the window: the recorder's trouble notice and the window's read.
#include "common/thread.h"
#include "shell/assistant.h"
#include "shell/bridge.h"
#include "usage/report.h"
#include "usage/store.h"

namespace shell {

void Assistant::usageTrouble() {
  if (usageTold_.load()) return;
  // As with a relay problem: a notice that finds an action running waits for the next trouble.
  besideActions([this] {
    if (!usageTold_.exchange(true)) macUpdate(usage::errNotKept, {.connected = controller_->Connected()});
  });
}

void Assistant::readUsage(int days) {
  if (quitting_.load()) return;
  const int wanted = usage::ValidDays(days) ? days : usage::defaultDays;
  const auto started = usageReader_.Start([this, wanted] {
    const auto summary = usage::Summarize(assistantDir_, wanted, usage::Clock::now());
    const std::string json = summary ? usage::JSON(*summary) : usage::ErrorJSON(summary.error().Message());
    if (!quitting_.load()) assistantUsageReport(json.c_str());
  });
  if (!started) assistantUsageReport(usage::ErrorJSON(common::errNoThread).c_str());
}

}  // namespace shell
