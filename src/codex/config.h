#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "codex/files.h"
#include "common/changes.h"
#include "common/error.h"
#include "common/json.h"

namespace codex {

// The backup record "codex-backup.json": what the configuration file looked like before the
// assistant touched it, what the assistant wrote, and the write under way.
struct snapshot {
  std::string Path;      // the configuration file it belongs to, cleaned
  bool Existed = false;  // false: restoring means removing the file
  common::Bytes Original;
  common::Bytes Initial;  // as first found; never changed, kept for a manual merge
  common::Bytes Applied;
  common::Bytes Previous;  // the content before the write under way; absent when "active"
  std::string Phase;       // "applying", "active" or "restoring"

  static constexpr auto Fields() {
    using common::Member;
    return std::tuple{Member("Path", &snapshot::Path),         Member("Existed", &snapshot::Existed),
                      Member("Original", &snapshot::Original), Member("Initial", &snapshot::Initial),
                      Member("Applied", &snapshot::Applied),   Member("Previous", &snapshot::Previous),
                      Member("Phase", &snapshot::Phase)};
  }
};

extern const std::string_view errConfigChanged;  // with this code:
inline constexpr std::string_view codeConfigChanged = "config_changed";
extern const std::string_view errConfigFormat;
// A backup file that does not decode or is not valid: the code of that refusal.
inline constexpr std::string_view codeBackupDamaged = "backup_damaged";
inline constexpr std::string_view errBackupDamaged = "配置备份需要人工检查，请保留备份文件。";
// A sound backup of another Codex home (CODEX_HOME named another folder when it was made): not
// damage, but the home the assistant manages until it is restored there. The code of that refusal.
inline constexpr std::string_view codeOtherHome = "other_home";
// Apply without a backup over a file that holds a provider entry of the assistant's name, which
// the assistant did not write (a resolution that kept another program's change left it): the
// refusal is errConfigChanged's, with this code, and ReplaceEntry is the way past it.
inline constexpr std::string_view codeEntryLeft = "entry_left";
extern const std::string_view errFirstConnect;  // Verify before any Apply, with this code:
inline constexpr std::string_view codeFirstConnect = "first_connect";

// The Codex configuration file and its backup. Every operation first compares the file with the
// states the backup knows, so a change by another program is never overwritten and an operation
// interrupted by a crash can simply be run again. No two operations may run at once; callers
// hold the application's locks.
// The two ways out of a change that another program made, each the user's explicit choice.
enum class Resolution {
  keepChanges,  // what is still the assistant's goes back to the user's; every other change stays
  original,     // the user's own values of the managed keys and no provider entry, over the change
};

// Where a resolution keeps the versions it replaces, under the assistant directory, and how
// many resolutions are kept.
inline constexpr std::string_view keptFolder = "codex-kept";
inline constexpr std::size_t keptResolutions = 10;

// The largest config.toml read: far beyond any settings file, short of what would make the
// backup (four copies of it) a burden.
inline constexpr std::size_t configLimit = 8 << 20;
inline constexpr std::size_t backupLimit = 8 * configLimit;

class ConfigView;

struct Config {
  std::string Path;        // <Codex home>/config.toml
  std::string BackupPath;  // <assistant directory>/codex-backup.json

  // Points the CLI at the relay at `baseURL`, with `localKey` as its bearer token and `model`.
  common::Result<> Apply(std::string_view baseURL, std::string_view localKey, std::string_view model) const;
  // Whether Apply with these values would write nothing: the backup is settled, the file is what
  // the assistant last wrote and it already carries these values. Reads only.
  bool Carries(std::string_view baseURL, std::string_view localKey, std::string_view model) const;
  // Puts the file back as it was before the first Apply and deletes the backup.
  common::Result<> Restore() const;
  // Restore for a file that another program changed: the file it leaves is computed from the
  // file, the backup and `way`. First the file as it was, the backup and the user's original are
  // copied to a new folder under KeptPath(); its path is the result (empty when the file was in a
  // known state and a plain Restore was enough). The backup, and the user's original in it, stay
  // as they are until that file is written: a resolution that does not finish leaves the
  // conflict as it found it, to be resolved again either way.
  common::Result<std::string> Resolve(Resolution way) const;
  // The way past codeEntryLeft, on the user's word: the file is kept in a new folder under
  // KeptPath() (its path is the result), then the leftover entry is taken out of it, so that the
  // next connect writes the assistant's own. Fails while a backup exists or when there is no
  // such entry.
  common::Result<std::string> ReplaceEntry() const;
  // What differs, as data for the user: whether the file is missing or not TOML (with the line
  // and column), then for each managed key and the provider entry the user's own value, the
  // assistant's and the file's now. The entry shows only whose it is, and the local key is never
  // shown. Nothing without a backup.
  common::Result<std::optional<common::ConfigChanges>> Changes() const;
  // The folder that holds the kept versions of every resolution.
  std::string KeptPath() const;
  // Succeeds only if the file is what the assistant last wrote (after folding in outside edits).
  // When the file or the backup could not be read, the error keeps the system's code
  // (SystemError()), so that a caller can tell a passing shortage from a change.
  common::Result<> Verify() const;
  // Whether the file holds a provider entry of the assistant's name while there is no backup:
  // one that a resolution kept because another program had changed it (codeEntryLeft).
  bool EntryLeft() const;
  // The model that the file as the assistant last knew it names (Codex may have chosen it), or
  // none; nothing before the first Apply.
  common::Result<std::optional<std::string>> Model() const;
  // The assistant's settings in the file that differ from what Apply with these values writes,
  // by key name (values are never given: one of them is the local key). Empty when all match.
  common::Result<std::vector<std::string>> Differences(std::string_view baseURL, std::string_view localKey,
                                                       std::string_view model) const;

 private:
  friend class ConfigView;
  // Whether an outside edit that reconcile folds into the backup is saved: only by the holder
  // of the instance lock.
  enum class fold { save, inMemory };
  common::Result<> verify(fold f) const;
  // No backup is a success holding nothing.
  common::Result<std::optional<snapshot>> load() const;
  common::Result<> save(const snapshot& backup) const;
  common::Result<> reconcile(snapshot& backup, const fileState& file, fold f = fold::save) const;
  static bool matches(const snapshot& backup, const fileState& file);
  common::Result<> merge(snapshot& backup, const fileState& file, fold f) const;
  // Restore's steps from "restoring" on, from the file as read at `before`.
  common::Result<> restoreFrom(snapshot& backup, const fileState& before) const;
  // Writes `target` over the file as read at `before` (a target that does not exist: removes it),
  // unless another program wrote meanwhile, then removes the backup.
  common::Result<> replaceWith(const fileState& target, const fileState& before) const;
  // A new folder under KeptPath() holding `file` (as config.toml) and, with a backup, the backup
  // and the user's original.
  common::Result<std::string> keep(const fileState& file, const snapshot* backup) const;
};

// The configuration as a process without the instance lock sees it (status, doctor, autostart
// beside a running assistant): it only reads. Its Verify tells whether the file passes, an
// outside edit that would be folded included, and saves nothing, so that it never writes back a
// backup that the lock's holder has just changed or removed.
class ConfigView {
 public:
  explicit ConfigView(Config config) : config_(std::move(config)) {}
  common::Result<> Verify() const { return config_.verify(Config::fold::inMemory); }
  common::Result<std::optional<common::ConfigChanges>> Changes() const { return config_.Changes(); }
  common::Result<std::vector<std::string>> Differences(std::string_view baseURL, std::string_view localKey,
                                                       std::string_view model) const {
    return config_.Differences(baseURL, localKey, model);
  }
  std::string KeptPath() const { return config_.KeptPath(); }
  bool EntryLeft() const { return config_.EntryLeft(); }
  const std::string& Path() const { return config_.Path; }

 private:
  Config config_;
};

// The settings of the assistant's that a layer of Codex's configuration over config.toml (a
// project's .codex/config.toml, a profile file) sets, and so overrides: by key name. None for
// a layer that is not TOML (Codex refuses it anyway).
std::vector<std::string> Overrides(std::string_view layer);

// Lexically normalised path: repeated separators collapsed, "." dropped, ".." resolved against
// the element before it, no trailing separator.
std::string cleanPath(std::string_view path);

}  // namespace codex
