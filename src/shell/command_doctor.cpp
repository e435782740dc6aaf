// `orvane-assistant doctor`: the connection check on standard output, beside a running instance.
#include <chrono>
#include <filesystem>

#include "app/paths.h"
#include "doctor/doctor.h"
#include "shell/commands.h"
#include "shell/shell.h"
#include "usage/store.h"

namespace shell {

// 0 when every finding passed, 1 otherwise. --turn adds one real request.
int doctorCommand(const arguments& args) {
  const auto state = lookOn();
  if (!state) return 1;
  // The relay, if any, runs in another process: its failures and the line in use come from the
  // usage records.
  const auto now = std::chrono::system_clock::now();
  auto failures = usage::RecentFailures(state->dirs.assistant, now - std::chrono::hours(24), doctor::FailureLog::keep);
  const auto& settings = state->settings;
  std::error_code ec;
  const doctor::Setup setup{app::Paths{state->dirs.assistant, state->codexHome},
                            settings,
                            failures ? std::optional(std::move(*failures)) : std::nullopt,
                            std::string(doctor::lastDay),
                            lineInUse(state->dirs.assistant, settings.Line()),
                            doctor::LoginShell(),
                            args.contains("--turn"),
                            // Codex started here would lay this folder's project configuration over config.toml.
                            std::filesystem::current_path(ec).string()};
  const bool passed =
      doctor::Report(common::Context::Background(), setup, [](const std::string& line, bool) { say(line); });
  return passed ? 0 : 1;
}

}  // namespace shell
