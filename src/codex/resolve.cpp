#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "codex/config.h"
#include "codex/document.h"
#include "codex/files.h"
#include "codex/layout.h"
#include "codex/nesting.h"
#include "common/file.h"
#include "common/text.h"
#include "common/wording.h"

// The ways out of another program's change: what each leaves, what is kept before it writes,
// and the changes shown to the user.
namespace codex {
namespace {

using common::Error;
using common::Fail;
using common::Result;

// The file a resolution leaves: for a file that is not TOML, or missing, either the user's
// original or the file as it is; otherwise the file with what is the assistant's taken back,
// kept byte for byte when nothing of it is.
fileState resolved(const snapshot& backup, const fileState& file, Resolution way) {
  const fileState original{std::string(bytes(backup.Original)), backup.Existed};
  const auto current = file.exists ? decode(file.content) : std::nullopt;
  const auto applied = decode(bytes(backup.Applied));
  const auto user = decode(bytes(backup.Original));
  if (!current || !applied || !user) return way == Resolution::original ? original : file;
  toml::table rebuilt = *current;
  takeBack(rebuilt, *user, way == Resolution::keepChanges ? &*applied : nullptr);
  if (rebuilt == *current) return file;
  if (rebuilt.empty() && !backup.Existed) return fileState{};
  return fileState{encode(rebuilt), true};
}

// A value as the user reads it, in the file's own notation; tables and arrays inline, the
// local key hidden.
std::string shown(const toml::node& node) {
  std::string out;
  if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      out += (out.empty() ? "" : ", ") + common::Escaped(key.str()) + " = " +
             (key.str() == tokenKey ? std::string(common::wording::hidden) : shown(value));
    }
    return "{" + out + "}";
  }
  if (const auto* array = node.as_array()) {
    for (const auto& value : *array) out += (out.empty() ? "" : ", ") + shown(value);
    return "[" + out + "]";
  }
  toml::table single;
  single.insert_or_assign("v", node);
  const std::string line = encode(single);  // "v = <value>\n"
  return common::Escaped(std::string_view(line).substr(4, line.size() - 5));
}

}  // namespace

// The user's original is never replaced by the file a resolution computes: the backup stays as
// it is until that file is written, and goes once it is. Killed or failing before the write, the
// conflict stands as it was; after it, the file is the resolution's and the backup still the
// user's, so resolving again (either way) finishes the work.
Result<std::string> Config::Resolve(Resolution way) const {
  auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::string();
  snapshot& backup = **loaded;

  const auto before = readRegular(Path, configLimit);
  if (!before) return fail(errReadForRestore);
  if (auto r = reconcile(backup, *before); r) {
    if (auto restored = restoreFrom(backup, *before); !restored) return std::unexpected(restored.error());
    return std::string();
  } else if (r.error().Code() != codeConfigChanged) {
    return std::unexpected(r.error());
  }
  const fileState target = resolved(backup, *before, way);
  auto kept = keep(*before, &backup);
  if (!kept) return kept;

  if (auto r = replaceWith(target, *before); !r) return std::unexpected(r.error());
  return kept;
}

Result<std::string> Config::ReplaceEntry() const {
  const auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  if (*loaded) return fail("连接助手的配置备份仍在，这个条目由备份管理，无需替换。");
  const auto before = readRegular(Path, configLimit);
  if (!before) return fail(errReadForApply);
  auto document = before->exists ? decode(before->content) : std::optional<toml::table>(toml::table{});
  if (!document) return fail(errConfigFormat);
  auto* providers = document->get_as<toml::table>(providersKey);
  if (!providers || !providers->contains(providerID)) return fail("config.toml 中没有需要替换的 [" + entryName() + "] 条目。");
  providers->erase(providerID);
  if (providers->empty()) document->erase(providersKey);

  auto kept = keep(*before, nullptr);
  if (!kept) return kept;
  const auto again = readRegular(Path, configLimit);
  if (!again || again->exists != before->exists || again->content != before->content) return changed();
  if (!common::AtomicWrite(Path, encode(*document))) return fail("写入 Codex 配置失败，请检查文件权限。");
  return kept;
}

bool Config::EntryLeft() const {
  const auto loaded = load();
  if (!loaded || *loaded) return false;
  const auto file = readRegular(Path, configLimit);
  const auto document = file ? decode(file->content) : std::nullopt;
  return document && providerEntry(*document);
}

std::string Config::KeptPath() const {
  return std::filesystem::path(BackupPath).parent_path() / std::string(keptFolder);
}

namespace {

constexpr std::string_view incomplete = ".incomplete-";

// A complete kept copy: a folder named after its time ("YYYYmmdd-HHMMSS-NN") holding the file as
// it was or the backup, and when it was made, from the folder's own time (the name may carry a
// clock that was wrong). An empty folder that an earlier version left after a failed copy is none.
std::optional<std::filesystem::file_time_type> madeAt(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  const std::string name = entry.path().filename();
  const bool named = name.size() == 18 && name[8] == '-' && name[15] == '-' &&
                     std::ranges::all_of(name, [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
  if (!named || entry.is_symlink(ec) || !entry.is_directory(ec)) return std::nullopt;
  const auto holds = [&](const char* file) {
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(entry.path() / file, ec));
  };
  if (!holds("config.toml") && !holds("codex-backup.json")) return std::nullopt;
  const auto time = std::filesystem::last_write_time(entry.path(), ec);
  if (ec) return std::nullopt;
  return time;
}

}  // namespace

// The copy is written in a folder of its own that only gets its name once complete, so a copy
// that fails leaves nothing (and one cut short by a kill only a hidden folder, cleared at the
// next copy). Then the oldest complete copies beyond the last keptResolutions go, never the one
// just made.
Result<std::string> Config::keep(const fileState& file, const snapshot* backup) const {
  const auto failed = [] { return fail("保存被替换配置的副本失败，请检查文件权限；Codex 配置未改动。"); };
  const std::string root = KeptPath();
  struct stat st {};
  if ((::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) || ::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return failed();
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    if (entry.path().filename().string().starts_with(incomplete) && !entry.is_symlink(ec)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }
  std::string work = root + "/" + std::string(incomplete) + "XXXXXX";
  if (!::mkdtemp(work.data())) return failed();
  const auto writeAll = [&] {
    if (file.exists && !common::AtomicWrite(work + "/config.toml", file.content)) return false;
    if (backup && !common::AtomicWrite(work + "/codex-backup.json", common::Marshal(*backup))) return false;
    return !backup || !backup->Existed || common::AtomicWrite(work + "/original.toml", bytes(backup->Original)).has_value();
  };
  // After the last of the same second, in fixed width, so that names sort as their times do.
  const std::string stamp = timeStamp() + "-";
  int n = 1;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename();
    if (name.size() == stamp.size() + 2 && name.starts_with(stamp)) n = std::max(n, std::atoi(name.c_str() + stamp.size()) + 1);
  }
  std::string folder;
  bool placed = false;
  if (writeAll()) {
    for (; n <= 99 && !placed; ++n) {
      folder = root + "/" + stamp + (n < 10 ? "0" : "") + std::to_string(n);
      if (::mkdir(folder.c_str(), 0700) != 0) {
        if (errno != EEXIST) break;
        continue;
      }
      // The name is claimed: the complete copy takes the place of the empty folder.
      placed = ::rename(work.c_str(), folder.c_str()) == 0;
      if (!placed) {
        ::rmdir(folder.c_str());
        break;
      }
    }
  }
  if (!placed) {
    std::filesystem::remove_all(work, ec);
    return failed();
  }

  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> copies;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    if (entry.path() == folder) continue;
    if (const auto made = madeAt(entry)) copies.emplace_back(*made, entry.path());
  }
  std::ranges::sort(copies);
  for (std::size_t i = 0; i + keptResolutions < copies.size() + 1; ++i) std::filesystem::remove_all(copies[i].second, ec);
  return folder;
}

Result<std::optional<common::ConfigChanges>> Config::Changes() const {
  using File = common::ConfigChanges::File;
  using Kind = common::Shown::Kind;
  const auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::nullopt;
  const snapshot& backup = **loaded;
  const auto file = readRegular(Path, configLimit);
  if (!file) return fail(errReadForRestore);

  common::ConfigChanges changes;
  std::optional<toml::table> current;
  if (!file->exists) {
    changes.file = File::deleted;
  } else if (nestingDepth(file->content) > MaxNesting) {
    changes.file = File::tooDeep;
  } else if (auto parsed = toml::parse(file->content); !parsed) {
    changes.file = File::notToml;
    changes.line = static_cast<int>(parsed.error().source().begin.line);
    changes.column = static_cast<int>(parsed.error().source().begin.column);
  } else {
    current = std::move(parsed).table();
  }
  const auto applied = decode(bytes(backup.Applied)).value_or(toml::table{});
  const auto original = decode(bytes(backup.Original)).value_or(toml::table{});
  const auto row = [&](std::string key, const toml::node* theirs, const toml::node* ours, const toml::node* now,
                       const auto& show) {
    changes.settings.push_back({std::move(key), show(theirs), show(ours), show(now),
                                current && !deepEqual(now, ours)});
  };
  const auto value = [](const toml::node* node) {
    return node ? common::Shown{Kind::value, shown(*node)} : common::Shown{};
  };
  for (const auto& s : managedSettings) {
    row(std::string(s.key), original.get(s.key), applied.get(s.key), current ? current->get(s.key) : nullptr, value);
  }
  // The entry is long and holds the local key: only whether it is the assistant's is shown.
  const auto* ours = providerEntry(applied);
  const auto entry = [ours](const toml::node* node) {
    if (!node) return common::Shown{};
    return common::Shown{ours && deepEqual(node, ours) ? Kind::ourEntry : Kind::otherEntry, {}};
  };
  row("[" + entryName() + "]", providerEntry(original), ours, current ? providerEntry(*current) : nullptr, entry);
  return changes;
}

}  // namespace codex
