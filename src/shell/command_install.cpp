// `orvane-assistant install-cli`: the Codex CLI from its official releases, with a progress bar.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "installer/installer.h"
#include "shell/commands.h"
#include "shell/shell.h"
#include "shell/terminal.h"

namespace shell {

using common::Result;

namespace {

// The installer's progress as a bar on a terminal, as lines elsewhere.
void showProgress(const std::string& text) {
  if (!::isatty(STDOUT_FILENO)) return say(text);
  const auto percent = text.rfind('%');
  const auto digits = text.find_last_not_of("0123456789", percent == std::string::npos ? 0 : percent - 1);
  std::string bar;
  if (percent != std::string::npos && digits != std::string::npos && digits + 1 < percent) {
    const int value = std::stoi(text.substr(digits + 1, percent - digits - 1));
    bar = "[" + std::string(static_cast<std::size_t>(value / 5), '#') + std::string(20 - value / 5, ' ') + "] ";
  }
  std::fprintf(stdout, "\r\033[K%s%s", bar.c_str(), text.c_str());
  std::fflush(stdout);
}

}  // namespace

int installCommand(const arguments&) {
  return underLock([](Assistant& s, terminalFace&) -> Result<> {
    auto installed = installer::Install(s.root(), s.installerDir(), showProgress);
    if (::isatty(STDOUT_FILENO)) std::fputc('\n', stdout);
    if (!installed) return std::unexpected(installed.error());
    say("Codex CLI 已安装：" + *installed);
    return {};
  });
}

}  // namespace shell
