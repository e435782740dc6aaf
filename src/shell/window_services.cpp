// What only the window asks for, through its front end: the connection check, the usage read
// and the balance, each on a thread of its own.
#include "common/thread.h"
#include "doctor/doctor.h"
#include "shell/assistant.h"
#include "shell/shell.h"
#include "usage/store.h"

namespace shell {

void Assistant::check(bool turn) {
  if (smoke_ || quitting_.load()) return;
  // The settings are read on the check's thread: a connect under way holds the controller's
  // lock for as long as its own check takes, and the window must not wait for it.
  const auto started = checker_.Start([this, turn] {
    const auto settings = controller_->Settings();
    const doctor::Setup setup{paths_,
                              settings,
                              failures_.Recent(),
                              std::string(doctor::sinceStart),
                              lineInUse(paths_.assistantDir, settings.Line()),
                              doctor::LoginShell(),
                              turn,
                              std::string()};
    doctor::Report(root_, setup, [this](const std::string& line, bool last) {
      if (!quitting_.load()) face_.report(line, last);
    });
  });
  if (!started) face_.report(common::errNoThread, true);
}

void Assistant::readUsage(int days) {
  if (quitting_.load()) return;
  const int wanted = usage::ValidDays(days) ? days : usage::defaultDays;
  const auto started = usageReader_.Start([this, wanted] {
    const auto summary = usage::Summarize(paths_.assistantDir, wanted, usage::Clock::now());
    if (!quitting_.load()) face_.usage(summary);
  });
  if (!started) face_.usage(common::Fail(std::string(common::errNoThread)));

  // The balance comes on its own: a slow line holds up nothing but itself.
  auto [ctx, giveUp] = common::Context::WithCancel(root_);
  const auto asking = balanceReader_.Start([this, ctx] {
    const auto balance = balanceNow(ctx, paths_.assistantDir, controller_->Settings().Line());
    if (!quitting_.load()) face_.balance(balance);
  });
  if (asking && *asking) {
    giveUpBalance_ = std::move(giveUp);
  } else {
    giveUp();
  }
}

void Assistant::usageClosed() {
  if (giveUpBalance_) giveUpBalance_();
}

}  // namespace shell
