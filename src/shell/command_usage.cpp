// `orvane-assistant usage`: the usage report on standard output, read beside a running instance.
#include <charconv>
#include <cstdio>

#include "shell/commands.h"
#include "shell/shell.h"
#include "usage/report.h"
#include "usage/store.h"

namespace shell {

// 0 on success, 1 when the records cannot be read.
int usageCommand(const arguments& args) {
  int days = usage::defaultDays;
  if (const auto n = args.find("--days"); n != args.end()) {
    const std::string_view text = n->second;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
    if (ec != std::errc() || end != text.data() + text.size() || !usage::ValidDays(days)) {
      return wrongArgument("usage", "--days");
    }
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
  const std::string out = args.contains("--json") ? usage::JSON(*summary) + "\n" : usage::Text(*summary);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace shell
