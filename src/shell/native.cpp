// The window's run: its front end over the bridge, start-up, and the native side's calls into
// the logic, which reach the assistant that runs the window.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/count.h"
#include "common/lines.h"
#include "common/scope.h"
#include "platform/lock.h"
#include "platform/summon.h"
#include "shell/shell.h"
#include "window/bridge.h"

namespace shell {
namespace {

using common::Result;

// The bridge names a line by its place in the window's pop-up, which lists the lines in the
// table's order: assistantRun's flag is 1 for the second, the international line, and any place
// the table lacks is the first, the default.
std::int32_t placeOf(const common::Line& line) { return static_cast<std::int32_t>(&line - common::Lines().data()); }

const common::Line& linePlaced(std::int32_t place) {
  const auto& lines = common::Lines();
  return place >= 0 && static_cast<std::size_t>(place) < lines.size() ? lines[static_cast<std::size_t>(place)]
                                                                        : lines[0];
}

// One row of the usage dialog: the name, then the figures grouped as everywhere.
window::UsageRow usageRow(std::string name, const usage::Totals& t) {
  return {std::move(name),
          common::Count(t.requests),
          common::Count(t.input),
          common::Count(t.output),
          common::Share(t.cached, t.input),
          common::Count(t.failures)};
}

// What the usage dialog shows of a summary, or why it could not be read.
std::expected<window::UsageView, std::string> usageView(const Result<usage::Summary>& summary) {
  if (!summary) return std::unexpected(summary.error().Message());
  const usage::Summary& s = *summary;
  window::UsageView v;
  const usage::Totals* periods[] = {&s.today, &s.week, &s.month};
  for (std::size_t i = 0; i < v.periods.size(); ++i) {
    v.periods[i] = usageRow(std::string(usage::PeriodNames[i]), *periods[i]);
  }
  for (const auto& m : s.models) {
    v.models.push_back(usageRow(m.model.empty() ? std::string(usage::UnknownModel) : m.model, m.totals));
  }
  if (v.models.empty()) v.models.push_back({std::string(usage::NoRecords)});
  for (const auto& d : s.daily) v.daily.push_back({d.date, d.input, d.output});
  v.notes = usage::Notes(s);
  return v;
}

}  // namespace

void windowFace::update(std::string_view text, const view& v) {
  const std::string copy(text);
  assistantWaiting(v.waiting);
  assistantUpdate(copy.c_str(), v.connected, v.busy, v.show, v.hide, v.clearToken);
}

void windowFace::model(std::string_view name) { assistantModel(std::string(name).c_str()); }

void windowFace::conflict(const common::Conflict& c) { assistantConflict(common::EncodeConflict(c).c_str()); }

void windowFace::entryLeft(std::string_view details) { assistantEntryLeft(std::string(details).c_str()); }

void windowFace::backupDamaged(std::string_view details) { assistantBackupDamaged(std::string(details).c_str()); }

void windowFace::report(std::string_view line, bool last) { assistantReport(std::string(line).c_str(), last); }

void windowFace::usage(const Result<usage::Summary>& summary) { assistantUsageReport(usageView(summary)); }

void windowFace::balance(const Result<std::optional<usage::Balance>>& balance) {
  assistantBalanceReport(usage::BalanceLine(balance));
}

void windowFace::stop() { assistantStop(); }

Result<> runMac(int argc, char** argv) {
  const bool smoke = argc == 2 && std::string_view(argv[1]) == "--smoke-test";
  const bool background = argc == 2 && std::string_view(argv[1]) == "--background";
  directories dirs;
  std::optional<common::ScopeExit<std::function<void()>>> removeSmokeDirs;
  if (smoke) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-smoke-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::unexpected(common::Error::FromErrno(errno));
    removeSmokeDirs.emplace([pattern] {
      std::error_code ec;
      std::filesystem::remove_all(pattern, ec);
    });
    dirs = {pattern + "/data", pattern + "/codex"};
  } else {
    auto found = userDirectories();
    if (!found) return std::unexpected(found.error());
    dirs = std::move(*found);
  }
  windowFace face;
  Assistant assistant(face, smoke);
  const registration reachable(assistant);
  auto ran = assistant.Run(dirs, [&assistant, &dirs, smoke, background] {
    const auto initial = assistant.controller().Settings();
    // Started with the session, hidden: a start by the user meanwhile shows the window (else it
    // gets the alert). Commands typed meanwhile are carried out here. Without the listener both
    // get their refusal instead.
    if (background) assistantStartHidden();
    std::unique_ptr<platform::SummonListener> summons;
    if (!smoke) {
      auto l = platform::SummonListener::Listen(
          dirs.assistant, background ? std::function<void()>([] { assistantShow(); }) : std::function<void()>(),
          [&assistant](const std::string& words) { return assistant.errand(words); });
      if (l) summons = std::move(*l);
    }
    // The connect at launch (the keyring, the line check, the relay) runs beside the window's
    // construction; the window shows its updates once it is built.
    if (!smoke) assistant.act(actionAutoConnect, "", "", "", initial.Line());
    assistantRun(initial.Model.c_str(), placeOf(initial.Line()), smoke);
    return Result<>{};
  });
  if (!ran && ran.error().Code() == platform::codeRunning) {
    // Another start with the session finds the assistant there already: nothing to do. The
    // user's own start shows the window of one that started in the background.
    if (background || platform::Summon(dirs.assistant)) return {};
  }
  return ran;
}

}  // namespace shell

extern "C" void assistantAction(std::int32_t code, const char* token, const char* model, const char* folder,
                                std::int32_t lineIndex) {
  if (auto* a = shell::registered()) {
    a->act(code, token ? token : "", model ? model : "", folder ? folder : "", shell::linePlaced(lineIndex));
  }
}

extern "C" void assistantDoctor(std::int32_t turn) {
  if (auto* a = shell::registered()) a->check(turn != 0);
}

extern "C" void assistantUsage(std::int32_t days) {
  if (auto* a = shell::registered()) a->readUsage(days);
}

extern "C" void assistantUsageClosed(void) {
  if (auto* a = shell::registered()) a->usageClosed();
}
