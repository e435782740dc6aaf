// Linux: xdg-open for pages, the first terminal program found for the CLI.
#include <array>
#include <cerrno>
#include <cstdlib>

#include "platform/launch.h"
#include "platform/process.h"

namespace platform {
namespace {

// Each terminal with the argument after which the rest of its command line is the program to
// run and its arguments, so the command reaches the shell as one argument of "sh -c".
struct terminal {
  std::string_view program;
  std::string_view runFlag;
};
constexpr std::array terminals{
    terminal{"x-terminal-emulator", "-e"}, terminal{"gnome-terminal", "--"}, terminal{"konsole", "-e"},
    terminal{"xfce4-terminal", "-x"},      terminal{"xterm", "-e"},
};

}  // namespace

std::vector<std::string> cliPlaces() {
  std::vector<std::string> places{"/opt/homebrew/bin/codex", "/usr/local/bin/codex"};
  // Where Codex's own installer puts it.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    places.push_back(std::string(home) + "/.local/bin/codex");
  }
  return places;
}

common::Result<> openPage(const std::string& url) {
  const std::string opener = lookPath("xdg-open");
  if (opener.empty()) return common::Fail(common::Error::FromErrno(ENOENT));
  return runProgram({opener, url});
}

common::Result<> startTerminal(const std::string& command) {
  for (const auto& t : terminals) {
    const std::string path = lookPath(t.program);
    if (path.empty()) continue;
    if (startProgram({path, std::string(t.runFlag), "/bin/sh", "-c", command}, terminalEnvironment())) return {};
    break;
  }
  return common::Fail(
      "启动终端失败，请安装 x-terminal-emulator、gnome-terminal、konsole、xfce4-terminal 或 xterm 中的任一终端程序。");
}

}  // namespace platform
