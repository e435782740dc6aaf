// macOS: /usr/bin/open for pages, Terminal through osascript for the CLI.
#include <chrono>
#include <string_view>

#include "platform/launch.h"
#include "platform/process.h"

namespace platform {
namespace {

// Six lines, no final line feed. The command arrives as the script's first argument, never as
// part of the script text.
constexpr std::string_view terminalScript =
    "on run argv\ntell application \"Terminal\"\nactivate\ndo script (item 1 of argv)\nend tell\nend run";
static_assert(terminalScript.size() == 92);

}  // namespace

std::vector<std::string> cliPlaces() { return {"/opt/homebrew/bin/codex", "/usr/local/bin/codex"}; }

common::Result<> openPage(const std::string& url) { return runProgram({"/usr/bin/open", url}); }

common::Result<> startTerminal(const std::string& command) {
  // The user's Automation consent decides whether osascript may drive Terminal; a refusal, a
  // failure or 30 s without an answer all end the same way.
  if (runProgram({"/usr/bin/osascript", "-e", std::string(terminalScript), "--", command}, std::chrono::seconds(30))) {
    return {};
  }
  return common::Fail("启动 Terminal 失败，请在系统设置的隐私与安全性 → 自动化中允许助手控制 Terminal。");
}

}  // namespace platform
