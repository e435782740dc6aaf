// `orvane-assistant restore`: disconnect and give Codex its own configuration back, also after
// another program changed it (--keep-changes, --original).
#include <optional>

#include "codex/config.h"
#include "common/wording.h"
#include "shell/commands.h"
#include "shell/shell.h"
#include "shell/terminal.h"

namespace shell {

using common::Result;

namespace {

// Without a way chosen the question carries the restore detail after it; with one, the question is
// the way's own from wayOut.
std::string questionFor(std::optional<codex::Resolution> way) {
  if (!way) return std::string(common::wording::restoreQuestion) + "？" + std::string(common::wording::restoreDetail);
  return std::string(wayOut(*way).question);
}

}  // namespace

int restoreCommand(const arguments& args) {
  std::optional<codex::Resolution> way;
  for (const auto named : resolutions) {
    // The options are tried in the order of `resolutions`, not as typed, so with two given the
    // error names the later one in that list, and nothing has been changed yet.
    if (!args.contains(wayOut(named).option)) continue;
    if (way) return wrongArgument("restore", wayOut(named).option);
    way = named;
  }
  if (const auto stop = unconfirmed(args, questionFor(way), "恢复原配置需要确认：请在终端上运行，或加上 --yes。")) return *stop;
  // The same choice as words: Assistant::errand splits such a string at spaces, takes `restore`
  // from the first and looks for the way's option among them.
  const std::string errand = way ? "restore " + std::string(wayOut(*way).option) : "restore";
  return underLock(
      [way](Assistant& s, terminalFace&) -> Result<> {
        if (!way) {
          if (auto r = s.restore(); !r) return r;
          say(common::wording::restored);
          return {};
        }
        const auto kept = s.resolve(*way);
        if (!kept) return std::unexpected(kept.error());
        say(resolvedText(*way));
        // An empty result means there is no kept copy to tell of.
        if (!kept->empty()) say(keptText(*kept));
        return {};
      },
      errand);
}

}  // namespace shell
