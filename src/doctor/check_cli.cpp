// The Codex CLI, and the sandbox it runs under.
#include "doctor/checks.h"
#include "platform/process.h"

namespace doctor {

// An empty `cli` is ruled out before `version` is looked at, so a missing program is never
// reported as one that failed to run.
Finding cliFinding(const std::string& cli, const common::Result<std::string>& version) {
  if (cli.empty()) {
    return {false, "Codex CLI", "未找到 codex（安装记录、PATH 与常用位置都没有）", "点击「安装 Codex CLI」"};
  }
  if (!version) {
    return {false, "Codex CLI", "找到 " + cli + "，但 codex --version 运行失败（" + version.error().Message() + "）",
            "点击「安装 Codex CLI」重新安装"};
  }
  // Keeps the first line only; with no newline, find gives npos and substr keeps the whole text.
  std::string v = version->substr(0, version->find('\n'));
  return {true, "Codex CLI", cli + "，" + v, std::string(nothingToDo)};
}

// Both outcomes pass: a missing bwrap changes the text and the advice, not the verdict.
Finding bubblewrapFinding() {
  if (!platform::lookPath("bwrap").empty()) return {true, "bubblewrap", "已安装，Codex 的沙箱可用", std::string(nothingToDo)};
  return {true, "bubblewrap", "未安装：交互式 Codex 每次启动都会提示缺少 bubblewrap", "sudo apt install bubblewrap"};
}

}  // namespace doctor
