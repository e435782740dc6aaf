// `orvane-assistant restore`: disconnect and give Codex its own configuration back.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "shell/commands.h"
#include "shell/shell.h"
#include "shell/terminal.h"

namespace shell {

using common::Result;

namespace {

bool confirmRestore() {
  std::fputs("恢复原配置？当前回复会中断，恢复后请重启 Codex。[y/N] ", stderr);
  std::fflush(stderr);
  std::string answer;
  std::getline(std::cin, answer);
  return answer == "y" || answer == "Y" || answer == "yes";
}

}  // namespace

int restoreCommand(const arguments& args) {
  if (!args.contains("--yes")) {
    if (!::isatty(STDIN_FILENO)) {
      complain("恢复原配置需要确认：请在终端上运行，或加上 --yes。");
      return 1;
    }
    if (!confirmRestore()) {
      complain("已取消。");
      return 1;
    }
  }
  return underLock([](Assistant& s, terminalFace&) -> Result<> {
    if (auto r = s.restore(); !r) return r;
    say("原配置已恢复，请重启 Codex。自动连接已关闭。");
    return {};
  });
}

}  // namespace shell
