#pragma once

// The calls between the application logic and the native side. Arguments are plain
// values: NUL-terminated UTF-8 texts and 32-bit flags (0 false, anything else true), but for the
// usage dialog's figures, which come as the plain view below, formatted by the logic. The caller
// keeps each argument valid until its call returns; the callee copies what it keeps.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace window {

// The usage dialog as the logic fills it: texts to show as they are, and the chart's numbers.
// One row of its tables: the name, then requests, input, output, cached share and failures.
using UsageRow = std::array<std::string, 6>;
// One bar of the chart.
struct UsageDay {
  std::string date;  // "2025-05-01"
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  friend bool operator==(const UsageDay&, const UsageDay&) = default;
};
struct UsageView {
  std::array<UsageRow, 3> periods;  // today, the last 7 and 30 days
  std::vector<UsageRow> models;     // at least one row: a lack of records is named in one
  std::vector<UsageDay> daily;      // oldest first
  std::vector<std::string> notes;   // what the reader should know besides the figures, a sentence each
};

}  // namespace window

extern "C" {

// Provided by the native side.
// Runs the native event loop on the calling (main) thread until assistantStop.
void assistantRun(const char* initialModel, std::int32_t international, std::int32_t smoke);
// Queues a status update to the main thread; updates apply in call order. Any thread.
void assistantUpdate(const char* text, std::int32_t connected, std::int32_t busy, std::int32_t show,
                     std::int32_t hide, std::int32_t clearToken);
// Marks the caller's next assistantUpdate as one sent while an automatic connect waits for the
// network, which the tray's tooltip then says. Any thread, right before that update.
void assistantWaiting(std::int32_t waiting);
// Queues the end of the event loop. Any thread.
void assistantStop(void);
// Whether a window can be shown here (a display to draw on); 0 when not. Main thread.
std::int32_t assistantCanShow(void);
// A modal alert, before any window exists; main thread only.
void assistantAlert(const char* message);
// A modal alert with one more button, `action`, beside the one that only closes it; 1 when the
// user pressed `action`. Before any window exists; main thread only.
std::int32_t assistantAsk(const char* message, const char* action);
// Queues one line of the connection check's report to the main thread; `finished` marks the
// last line of a run. Any thread.
void assistantReport(const char* line, std::int32_t finished);
// Queues a new text for the model field to the main thread: the model the user picked in Codex,
// which the assistant now follows. Any thread.
void assistantModel(const char* model);

// Queues the dialog about another program's change of config.toml to the main thread: `details`,
// the change as common::EncodeConflict writes it (common/changes.h: the file's state on the first
// line, the folder of kept versions on the second, then one setting a line, its key and three
// values tab-separated), shown as a table, and the two ways out, which send actionKeepChanges or
// actionOriginal once the user confirms one. Any thread.
void assistantConflict(const char* details);
// Queues the same dialog for a provider entry of the assistant's name that another program changed
// and a resolution kept: `details`, and the one way past it, which sends actionReplaceEntry once
// the user confirms it. Any thread.
void assistantEntryLeft(const char* details);

// Queues an alert about a damaged backup of config.toml to the main thread: `details`, and the
// way out, which sends actionSetAsideBackup once the user presses it. Any thread.
void assistantBackupDamaged(const char* details);

// Keeps the window of the next assistantRun hidden at start (started with the desktop session):
// only the tray icon shows, or the window minimised where the desktop has no tray, until the
// user opens it. Main thread, before assistantRun.
void assistantStartHidden(void);

// Queues bringing the window forward to the main thread: a second start asked to see it. Any thread.
void assistantShow(void);

// Provided by the logic; called by the native side on the main thread.
void assistantAction(std::int32_t code, const char* token, const char* model, const char* folder,
                     std::int32_t lineIndex);
// Starts the connection check, unless one is running; `turn` adds one real request, which uses
// the user's quota. Its lines come back through assistantReport.
void assistantDoctor(std::int32_t turn);
// Reads the usage of the last `days` days off the main thread, unless a read is under way; the
// summary comes back through assistantUsageReport. It also asks the line for the token's
// balance, which comes back through assistantBalanceReport once the line has answered.
void assistantUsage(std::int32_t days);
// The usage dialog has closed: a balance still being asked for is given up.
void assistantUsageClosed(void);
}

// Provided by the native side: queues the usage that assistantUsage asked for to the main thread,
// or why it could not be read. Any thread.
void assistantUsageReport(const std::expected<window::UsageView, std::string>& usage);
// Provided by the native side: queues the line to show of the token's balance to the main thread,
// or nothing to show. Any thread.
void assistantBalanceReport(const std::optional<std::string>& line);

namespace window {

// The codes of assistantAction.
enum ActionCode : std::int32_t {
  actionAutoConnect = 0,
  actionConnect = 1,
  actionInstall = 2,
  actionLaunch = 3,
  actionRestore = 4,
  actionTokenPage = 5,
  actionDashboard = 6,
  actionShowWindow = 7,
  actionQuit = 9,
  // The ways out of another program's change of config.toml (the conflict dialog).
  actionKeepChanges = 10,
  actionOriginal = 11,
  // Keep config.toml, then take the leftover provider entry out of it (the same dialog).
  actionReplaceEntry = 12,
  // Set a damaged backup of config.toml aside, leaving config.toml as it is (its alert).
  actionSetAsideBackup = 13,
};

}  // namespace window
