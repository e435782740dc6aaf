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
std::string shown(const toml::node* node) {
  if (!node) return "未设置";
  std::string out;
  if (const auto* table = node->as_table()) {
    for (const auto& [key, value] : *table) {
      out += (out.empty() ? "" : ", ") + common::Escaped(key.str()) + " = " +
             (key.str() == tokenKey ? "（已隐藏）" : shown(&value));
    }
    return "{" + out + "}";
  }
  if (const auto* array = node->as_array()) {
    for (const auto& value : *array) out += (out.empty() ? "" : ", ") + shown(&value);
    return "[" + out + "]";
  }
  toml::table single;
  single.insert_or_assign("v", *node);
  const std::string line = encode(single);  // "v = <value>\n"
  return common::Escaped(std::string_view(line).substr(4, line.size() - 5));
}

}  // namespace

// The resolution's target becomes the backup's original, so that from "restoring" on it is an
// ordinary restore: a crash leaves the file before (Previous) or the target (Original), both
// known states.
Result<std::string> Config::Resolve(Resolution way) const {
  auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::string();
  snapshot& backup = **loaded;

  const auto before = readRegular(Path);
  if (!before) return fail("读取 Codex 配置失败，请检查文件权限。");
  std::string kept;
  if (auto r = reconcile(backup, *before); !r) {
    if (r.error().Code() != codeConfigChanged) return std::unexpected(r.error());
    const fileState target = resolved(backup, *before, way);
    auto folder = keep(backup, *before);
    if (!folder) return std::unexpected(folder.error());
    kept = std::move(*folder);
    backup.Original = contentOf(target);
    backup.Existed = target.exists;
  }
  if (auto r = restoreFrom(backup, *before); !r) return std::unexpected(r.error());
  return kept;
}

std::string Config::KeptPath() const {
  return std::filesystem::path(BackupPath).parent_path() / std::string(keptFolder);
}

// A new owner-only folder under KeptPath() named after the time, with the file as it is, the
// backup as it is and the user's original as TOML; the oldest folders beyond the last
// keptResolutions go.
Result<std::string> Config::keep(const snapshot& backup, const fileState& file) const {
  const auto failed = [] { return fail("保存被替换配置的副本失败，请检查文件权限；Codex 配置未改动。"); };
  const std::string root = KeptPath();
  struct stat st {};
  if ((::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) || ::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return failed();
  }
  // After the last of the same second, in fixed width, so that names sort as their times do
  // (a number freed by the pruning below is not used again).
  const std::string stamp = timeStamp() + "-";
  std::error_code ec;
  int n = 1;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename();
    if (name.size() == stamp.size() + 2 && name.starts_with(stamp)) n = std::max(n, std::atoi(name.c_str() + stamp.size()) + 1);
  }
  std::string folder;
  for (;; ++n) {
    if (n > 99) return failed();
    folder = root + "/" + stamp + (n < 10 ? "0" : "") + std::to_string(n);
    if (::mkdir(folder.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return failed();
  }
  if (file.exists && !common::AtomicWrite(folder + "/config.toml", file.content)) return failed();
  if (!common::AtomicWrite(folder + "/codex-backup.json", common::Marshal(backup))) return failed();
  if (backup.Existed && !common::AtomicWrite(folder + "/original.toml", bytes(backup.Original))) return failed();

  std::vector<std::filesystem::path> folders;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) folders.push_back(entry.path());
  }
  std::ranges::sort(folders);
  for (std::size_t i = 0; i + keptResolutions < folders.size(); ++i) std::filesystem::remove_all(folders[i], ec);
  return folder;
}

Result<std::vector<std::string>> Config::Changes() const {
  const auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::vector<std::string>();
  const snapshot& backup = **loaded;
  const auto file = readRegular(Path);
  if (!file) return fail("读取 Codex 配置失败，请检查文件权限。");

  std::vector<std::string> lines;
  std::optional<toml::table> current;
  std::string absent = "（文件不存在）";
  if (!file->exists) {
    lines.push_back("config.toml 已被删除。");
  } else if (nestingDepth(file->content) > MaxNesting) {
    lines.push_back("config.toml 不是有效的 TOML（嵌套过深）。");
    absent = "（无法读取）";
  } else if (auto parsed = toml::parse(file->content); !parsed) {
    const auto& at = parsed.error().source().begin;
    lines.push_back("config.toml 不是有效的 TOML（第 " + std::to_string(at.line) + " 行第 " + std::to_string(at.column) +
                    " 列）。");
    absent = "（无法读取）";
  } else {
    current = std::move(parsed).table();
  }
  const auto applied = decode(bytes(backup.Applied)).value_or(toml::table{});
  const auto original = decode(bytes(backup.Original)).value_or(toml::table{});
  // The provider entry is long: its own text stands for the assistant's, and a file that still
  // holds it says so.
  const auto row = [&](std::string_view key, const toml::node* theirs, const toml::node* ours, const toml::node* now,
                       const std::string& oursText) {
    const bool same = current && deepEqual(now, ours);
    const std::string nowText = !current ? absent : same && oursText != shown(ours) ? "与助手写入的相同" : shown(now);
    lines.push_back(std::string(key) + "：您原来的 " + shown(theirs) + "；助手写入的 " + oursText + "；现在 " + nowText +
                    (current && !same ? "（已被改动）" : ""));
  };
  for (const auto& s : managedSettings) {
    row(s.key, original.get(s.key), applied.get(s.key), current ? current->get(s.key) : nullptr,
        shown(applied.get(s.key)));
  }
  const auto* ours = providerEntry(applied);
  row("[" + entryName() + "]", providerEntry(original), ours, current ? providerEntry(*current) : nullptr,
      ours ? "助手的中转条目" : "未设置");
  return lines;
}

}  // namespace codex
