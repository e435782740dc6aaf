// The window's connection check, on a thread of its own; its lines go to the window's report.
#include "common/thread.h"
#include "doctor/doctor.h"
#include "shell/assistant.h"
#include "shell/bridge.h"

namespace shell {

void Assistant::check(bool turn) {
  if (smoke_ || quitting_.load()) return;
  // The settings are read on the check's thread: a connect under way holds the controller's
  // lock for as long as its own check takes, and the window must not wait for it.
  const auto started = checker_.Start([this, turn] {
    const doctor::Setup setup{assistantDir_,       codexHome_,  installerDir_,         controller_->Settings(),
                              failures_.Recent(), "自启动以来", doctor::LoginShell(), turn,
                              std::string()};
    doctor::Report(root_, setup, [this](const std::string& line, bool last) {
      if (!quitting_.load()) assistantReport(line.c_str(), last);
    });
  });
  if (!started) assistantReport(common::errNoThread.data(), 1);
}

}  // namespace shell
