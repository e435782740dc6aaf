// The connection check, from the window's button or from the command line.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/thread.h"
#include "doctor/doctor.h"
#include "shell/bridge.h"
#include "shell/shell.h"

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

int runDoctor(bool turn) {
  auto dirs = userDirectories();
  auto codexHome = dirs ? absolutePath(dirs->codexHome) : common::Result<std::string>(std::unexpected(dirs.error()));
  if (!codexHome) {
    std::fprintf(stderr, "%s\n", codexHome.error().Message().c_str());
    return 1;
  }
  // Only read here: the check runs beside a window or another instance that holds the lock.
  auto controller = app::Controller::New(dirs->assistant, *codexHome);
  if (!controller) {
    std::fprintf(stderr, "%s\n", controller.error().Message().c_str());
    return 1;
  }
  const doctor::Setup setup{dirs->assistant, *codexHome, dirs->assistant + "/codex", (*controller)->Settings(),
                            std::nullopt, loginShell(), turn};
  const bool passed = report(common::Context::Background(), setup, [](const std::string& line, bool) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  });
  return passed ? 0 : 1;
}

}  // namespace shell

extern "C" void assistantDoctor(std::int32_t turn) {
  using namespace shell;
  auto& s = shared();
  if (s.smoke || s.quitting.load() || s.checking.exchange(true)) return;
  doctor::Setup setup{s.assistantDir, s.codexHome, s.installerDir, s.controller->Settings(), s.failures.Recent(),
                      loginShell(), turn != 0};
  const auto run = [&s, setup = std::move(setup)] {
    report(s.root, setup, [&s](const std::string& line, bool last) {
      if (!s.quitting.load()) assistantReport(line.c_str(), last);
    });
    s.checking.store(false);
  };
  // The previous run has ended (checking was false): joining it returns at once.
  s.checker = std::jthread();
  if (auto t = common::NewThread<std::jthread>(run)) {
    s.checker = std::move(*t);
  } else {
    assistantReport(common::errNoThread.data(), 1);
    s.checking.store(false);
  }
}
