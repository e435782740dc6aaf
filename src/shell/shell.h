#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/controller.h"
#include "common/changes.h"
#include "common/error.h"
#include "common/lines.h"
#include "common/wording.h"
#include "shell/assistant.h"
#include "window/bridge.h"

namespace shell {

// The window's action codes, by name, as the dispatch reads them.
using enum window::ActionCode;

// The window's run: start-up, the window, the clean-up. An error only when start-up failed
// before the window ran. Main thread.
common::Result<> runMac(int argc, char** argv);
// The window as the assistant's front end: each call queues to the native side's main thread.
class windowFace final : public frontEnd {
 public:
  void update(std::string_view text, const view& v) override;
  void model(std::string_view name) override;
  void conflict(const common::Conflict& c) override;
  void entryLeft(std::string_view details) override;
  void backupDamaged(std::string_view details) override;
  void report(std::string_view line, bool last) override;
  void usage(const common::Result<usage::Summary>& summary) override;
  void balance(const common::Result<std::optional<usage::Balance>>& balance) override;
  void stop() override;
};

// The commands without a window (commands.cpp). The exit status of the command that `argv`
// names; nothing when it names none and the window should run (it cannot without a display:
// then 1, with a word on the commands). Main thread.
std::optional<int> runCommand(int argc, char** argv);

// The token a connect uses: `typed`, or the saved one when nothing was typed.
common::Result<std::string> tokenOrSaved(std::string_view typed);
// The connect's save step: keeps a token that worked in the keyring.
common::Result<> keepToken(std::string_view token);
// The save step for a connect with `typed` (as tokenOrSaved takes it): keepToken, or none when
// nothing was typed and the token is the keyring's own.
app::SaveFunc keeping(std::string_view typed);

// The directories of a normal start, from the environment.
common::Result<directories> userDirectories();
// `path` made absolute against the working directory and cleaned.
common::Result<std::string> absolutePath(const std::string& path);

// What another program changed in Codex's configuration, and where a resolution keeps what it
// replaces; nothing when there is nothing to say (no backup, or it cannot be read).
std::optional<common::Conflict> conflictOf(const codex::ConfigView& c);
// The same for the terminal: the changes as a table (conflictTable), the two commands out of it
// (unless `commands` is false) and where the replaced versions will be kept, a line each.
std::vector<std::string> conflictLines(const common::Conflict& c, bool commands = true);
// The file's state, then the settings that were ever set, under their heads, in columns aligned
// by the width they take on a terminal; each line indented.
std::vector<std::string> conflictTable(const common::ConfigChanges& changes);

// The lines that follow a refusal with a way out: for another program's change, conflictLines;
// for a damaged backup, the command that sets it aside;
// for a provider entry of the assistant's name that another program changed (also when Verify
// finds no backup beside one), what it is and the command past it. Nothing for other refusals.
std::vector<std::string> wayOutLines(const common::Error& e, const codex::ConfigView& c);

// The provider entry that another program changed and a resolution kept, for the user; and
// what taking it out did, with the folder that keeps the file as it was.
extern const std::string_view entryLeftText;
std::string entryReplacedText(const std::string& kept);

// Renames the backup of `config` aside when it cannot be read as one, as `repair backup` does:
// what was done, for the user. The caller holds the instance lock.
common::Result<std::string> setAsideBackup(const codex::Config& config);

// Sets a damaged settings file aside under the instance lock, as `repair settings` does: what
// was done, for the user.
common::Result<std::string> resetSettings();

// The line the newest request of the last ten minutes went over, from the usage records in
// `assistantDir` (the relay may run in another process), for the connection check and
// `status`; nothing without such a request.
const common::Line* lineInUse(const std::string& assistantDir, const common::Line& chosen);

// The saved token's balance on the line in use (lineInUse, else the chosen line `endpoint`),
// for the window, `status` and `usage`; nothing without a saved token.
common::Result<std::optional<usage::Balance>> balanceNow(const common::Context::Ptr& ctx, const std::string& assistantDir,
                                                         const common::Line& chosen);

// The two ways out, and the words of each (its option, title, question and what it says when done).
inline constexpr std::array resolutions{codex::Resolution::keepChanges, codex::Resolution::original};
inline const common::wording::WayOut& wayOut(codex::Resolution way) {
  return common::wording::waysOut[static_cast<std::size_t>(way)];
}

// Where the versions a resolution replaced are kept, for the user.
std::string keptText(const std::string& folder);
// What a resolution done the way `way` says.
std::string_view resolvedText(codex::Resolution way);

// The commands' output, a line each: results on standard output, errors on standard error.
void say(std::string_view text);
void complain(std::string_view text);
// What a command reads beside a running instance, without the lock: the directories, the
// absolute Codex home, the saved settings and a view of the Codex configuration that writes
// nothing.
struct onlooker {
  directories dirs;
  std::string codexHome;
  app::Settings settings;
  codex::ConfigView config;
};
// Nothing when that cannot be read; the reason is then said on standard error.
std::optional<onlooker> lookOn();
// The same, quietly: why it cannot be read.
common::Result<onlooker> readOnlooker();

}  // namespace shell
