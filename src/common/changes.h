#pragma once

// Another program's change of Codex's config.toml as data: what codex finds, what the shell hands
// the window in one text (the bridge carries only text), and the words every front end shows it in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// One of a setting's values as the user may see it: a value in TOML notation, nothing, or, for
// the provider entry (long, and holding the local key), only whose entry it is.
struct Shown {
  enum class Kind : char { unset, value, ourEntry, otherEntry };
  Kind kind = Kind::unset;
  std::string text;  // the value, for Kind::value
  friend bool operator==(const Shown&, const Shown&) = default;
};

// One managed setting, or the provider entry: the user's own value, the assistant's and the
// file's now.
struct SettingChange {
  std::string key;
  Shown original;
  Shown applied;
  Shown now;             // unset while the file is missing or cannot be read
  bool changed = false;  // now is not what the assistant wrote (known only for a readable file)
  friend bool operator==(const SettingChange&, const SettingChange&) = default;
};

struct ConfigChanges {
  enum class File : char { present, deleted, notToml, tooDeep };
  File file = File::present;
  int line = 0, column = 0;  // where a file that is not TOML goes wrong
  std::vector<SettingChange> settings;
  friend bool operator==(const ConfigChanges&, const ConfigChanges&) = default;
};

// Whether a row says anything: a setting that neither the user, the assistant nor the file ever
// set is left out of every table.
bool EverSet(const SettingChange& s);

// The words: the file's state (empty while it is there and TOML), a value, and a setting's value
// now (for a file that cannot be read, why not), with the change mark when it changed.
std::string FileWords(const ConfigChanges& c);
std::string_view ValueWords(const Shown& v);
std::string NowWords(const ConfigChanges& c, const SettingChange& s);

// The conflict dialog's text (assistantConflict), written by the shell, read by the window:
//   line 1      the file's state: "present", "deleted", "too-deep", or "not-toml <line> <column>"
//   line 2      the folder where a resolution keeps what it replaces
//   then        one line a setting: key, original, applied, now, changed ("1" or "0"), joined by
//               tabs; a value is "-" (not set), "=" and the value, "ours" or "other" (the entries)
// Values are printable (codex escapes controls, tabs and newlines among them), so no cell holds a
// tab or a line break.
struct Conflict {
  ConfigChanges changes;
  std::string kept;
};
std::string EncodeConflict(const Conflict& c);
// Nothing for a text that is not such an encoding.
std::optional<Conflict> DecodeConflict(std::string_view text);

}  // namespace common
