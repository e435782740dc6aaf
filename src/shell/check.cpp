// The connection check, from the window's button or from the command line.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "common/thread.h"
#include "doctor/doctor.h"
#include "shell/bridge.h"
#include "shell/commands.h"
#include "shell/shell.h"
#include "usage/store.h"

namespace shell {
namespace {

// The user's login shell: SHELL, else the account's entry.
std::string loginShell() {
  if (const char* shell = std::getenv("SHELL"); shell != nullptr && shell[0] == '/') return shell;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_shell != nullptr) return pw->pw_shell;
  return {};
}

// Runs the check with `setup`, handing out the report line by line: the heading, a line per
// check, the summary (marked last). True when every check passed.
std::string workingDirectory() {
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

bool report(const common::Context::Ptr& ctx, const doctor::Setup& setup,
            const std::function<void(const std::string&, bool last)>& out) {
  out(doctor::Heading(std::chrono::system_clock::now()), false);
  int failed = 0;
  const bool passed = doctor::Run(ctx, setup, [&](const doctor::Line& line) {
    if (!line.ok) ++failed;
    out(doctor::Format(line), false);
  });
  out(ctx->Done() ? "体检已取消。" : doctor::Summary(failed), true);
  return passed;
}

}  // namespace

// The report on standard output; 0 when every line passed, 1 otherwise. --turn adds one real
// request.
int doctorCommand(const arguments& args) {
  const bool turn = args.contains("--turn");
  const auto state = lookOn();
  if (!state) {
    complain(state.error().Message());
    return 1;
  }
  // The relay, if any, runs in another process: its failures come from the usage records.
  const auto now = std::chrono::system_clock::now();
  auto failures = usage::RecentFailures(state->dirs.assistant, now - std::chrono::hours(24), doctor::FailureLog::keep);
  const doctor::Setup setup{state->dirs.assistant,
                            state->codexHome,
                            state->dirs.assistant + "/codex",
                            state->controller->Settings(),
                            failures ? std::optional(std::move(*failures)) : std::nullopt,
                            "近 24 小时",
                            loginShell(),
                            turn,
                            // Codex started here would lay this folder's project configuration over config.toml.
                            workingDirectory()};
  const bool passed =
      report(common::Context::Background(), setup, [](const std::string& line, bool) { say(line); });
  return passed ? 0 : 1;
}

}  // namespace shell

extern "C" void assistantDoctor(std::int32_t turn) {
  using namespace shell;
  auto& s = shared();
  if (s.smoke || s.quitting.load()) return;
  // The settings are read on the check's thread: a connect under way holds the controller's
  // lock for as long as its own check takes, and the window must not wait for it.
  const auto started = s.checker.Start([&s, turn] {
    const doctor::Setup setup{s.assistantDir,       s.codexHome,  s.installerDir, s.controller->Settings(),
                              s.failures.Recent(), "自启动以来", loginShell(), turn != 0, std::string()};
    report(s.root, setup, [&s](const std::string& line, bool last) {
      if (!s.quitting.load()) assistantReport(line.c_str(), last);
    });
  });
  if (!started) assistantReport(common::errNoThread.data(), 1);
}
