// `orvane-assistant usage`: the usage report on standard output, read beside a running instance,
// with the token's balance where the line offers it.
#include <charconv>
#include <cstdio>

#include "shell/commands.h"
#include "shell/shell.h"
#include "usage/balance.h"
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
  // The balance where the line offers it; the settings only name the line, so a command that
  // cannot read them still prints the records.
  common::Result<std::optional<usage::Balance>> balance = std::nullopt;
  if (const auto state = readOnlooker()) {
    balance = balanceNow(common::Context::Background(), dirs->assistant, state->settings.Line());
  }
  std::string out;
  if (args.contains("--json")) {
    out = usage::JSON(*summary, balance.value_or(std::nullopt)) + "\n";
  } else {
    out = usage::Text(*summary);
    if (const auto line = usage::BalanceLine(balance)) out += "\n" + *line + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace shell
