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

std::string questionFor(std::optional<codex::Resolution> way) {
  if (!way) return std::string(common::wording::restoreQuestion) + "？" + std::string(common::wording::restoreDetail);
  return *way == codex::Resolution::keepChanges
             ? "保留其他程序的设置，只取回仍是连接助手写入的设置？当前回复会中断，之后请重启 Codex。"
             : "用您原来的设置覆盖其他程序的改动？当前回复会中断，之后请重启 Codex。";
}

}  // namespace

int restoreCommand(const arguments& args) {
  std::optional<codex::Resolution> way;
  if (args.contains("--keep-changes")) way = codex::Resolution::keepChanges;
  if (args.contains("--original")) {
    if (way) return wrongArgument("restore", "--original");
    way = codex::Resolution::original;
  }
  if (const auto stop = unconfirmed(args, questionFor(way), "恢复原配置需要确认：请在终端上运行，或加上 --yes。")) return *stop;
  const std::string errand = !way                                      ? "restore"
                             : way == codex::Resolution::keepChanges ? "restore --keep-changes"
                                                                     : "restore --original";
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
        if (!kept->empty()) say(keptText(*kept));
        return {};
      },
      errand);
}

}  // namespace shell
