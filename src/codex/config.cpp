/*
 * Points Codex's configuration file at the relay and later gives the user's settings back, with a
 * backup record on disk that makes both repeatable after a crash. Apply and Restore read the file,
 * load the backup and reconcile the two, which accepts a known state, folds a harmless outside
 * edit into the backup or refuses. They then save the backup with the phase of the coming write,
 * read the file again to catch a late change, and only then replace it. Apply ends by marking the
 * backup active, Restore by deleting it. Carries, Model and Differences answer questions from the
 * same files without writing.
 */
#include "codex/config.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "codex/document.h"
#include "codex/layout.h"
#include "codex/nesting.h"
#include "common/file.h"
#include "common/text.h"

namespace codex {

const std::string_view errConfigChanged =
    "Codex 配置已由其他工具修改。请保留当前文件，并根据连接助手备份手动合并后重试。";
const std::string_view errFirstConnect = "请点击连接以完成首次配置。";
const std::string_view errConfigFormat = "Codex 配置格式有误，请修复 config.toml 后重试；原文件已保留。";

const std::string_view errReadForRestore = "读取 Codex 配置失败，请检查文件权限。";
const std::string_view errReadForApply = "读取 Codex 配置失败，请检查文件权限与文件类型。";
const std::string_view errWriteOriginal = "恢复配置失败，请检查文件权限；备份已保留。";
const std::string_view errRemoveFile = "移除助手配置失败，请检查文件权限。";
const std::string_view errCleanBackup = "原配置已恢复，清理备份失败，请检查文件权限。";

namespace {

using common::Error;
using common::Fail;
using common::Result;

// Each phase is saved before the step it names: "applying" before the patch is written, "active"
// once it is in place, "restoring" before the original goes back. After a crash the phase decides
// which file contents still count as known (see matches).
constexpr std::string_view phaseApplying = "applying";
constexpr std::string_view phaseActive = "active";
constexpr std::string_view phaseRestoring = "restoring";

// Writes the patch for `values` into `document`. `ours`: a backup exists, so the file is the
// assistant's to patch again.
Result<> patchInto(toml::table& document, bool ours, const patchValues& values) {
  // The providers are edited in a copy that replaces the old table at the end, so the user's other
  // providers survive and a refusal below leaves the document untouched.
  toml::table providers;
  if (const auto* existing = document.get(providersKey)) {
    if (!existing->is_table()) return fail(errConfigFormat);
    providers = *existing->as_table();
  }
  if (providers.contains(providerID) && !ours) {
    return Fail(Error::Problem(std::string(codeEntryLeft), std::string(errConfigChanged)));
  }
  // The effort is Codex's business once the file is ours: picked in Codex for this model, it
  // stays while the model does.
  const auto* fileModel = document.get(modelKey);
  // For example, a file with model "a" and its own effort keeps that effort when patched for "a",
  // but gets the assistant's when patched for "b" or when the effort key is missing.
  const bool keepEffort =
      ours && document.contains(effortKey) && fileModel && fileModel->value<std::string>() == values.model;
  for (const auto& s : managedSettings) {
    if (s.key != effortKey || !keepEffort) write(document, s, values);
  }
  // The entry is built from nothing, so a key that someone added inside the old entry does not
  // survive a patch.
  toml::table entry;
  for (const auto& s : entrySettings) write(entry, s, values);
  providers.insert_or_assign(providerID, std::move(entry));
  document.insert_or_assign(providersKey, std::move(providers));
  return {};
}

}  // namespace

// Works on the text alone and does not look at the disk, so symbolic links are not resolved.
// "/a//b/../c/" gives "/a/c", "../x/.." gives "..", "/.." gives "/" and an empty path gives ".".
std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Start may equal the size: an empty path or a trailing slash then yields one empty part, which
  // is dropped, and the step past the end stops the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // A ".." removes a real name before it. With none left, a relative path keeps it, while a
      // rooted one drops it because nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Result<std::optional<snapshot>> Config::load() const {
  const auto text = common::ReadRecord(BackupPath, backupLimit, "读取配置备份失败，请检查文件权限。");
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<snapshot>();

  snapshot backup;
  // Decoding alone is not enough: a record with empty Applied or an unknown phase would give
  // matches nothing reliable to compare, so it is refused as damaged.
  const bool valid = common::Unmarshal(**text, backup).has_value() && !bytes(backup.Applied).empty() &&
                     (backup.Phase == phaseApplying || backup.Phase == phaseActive || backup.Phase == phaseRestoring);
  if (!valid) return Fail(Error::Problem(std::string(codeBackupDamaged), std::string(errBackupDamaged)));
  // Both sides are cleaned, so a home given with a trailing slash ("/h//config.toml") still
  // matches the stored "/h/config.toml".
  if (backup.Path != cleanPath(Path)) {
    const std::string home = common::Escaped(std::filesystem::path(backup.Path).parent_path().string());
    return Fail(Error::Problem(std::string(codeOtherHome),
                               "连接助手正在管理另一个 Codex 配置目录：" + home + "。请先用该目录恢复原配置（CODEX_HOME=" +
                                   home + " orvane-assistant restore），再使用当前目录。"));
  }
  return std::optional<snapshot>(std::move(backup));
}

Result<> Config::save(const snapshot& backup) const {
  if (!common::AtomicWrite(BackupPath, common::Marshal(backup))) return Fail("保存配置备份失败，请检查文件权限。");
  return {};
}

// Tells whether the file is in a state that the assistant's own steps can leave. When active, that
// is only Applied. During a write it may also be Previous or the original: a crash after saving
// "applying" but before the patch leaves Previous, one just after the patch leaves Applied.
bool Config::matches(const snapshot& backup, const fileState& file) {
  if (file.exists && file.content == bytes(backup.Applied)) return true;
  if (backup.Phase == phaseActive) return false;
  if (file.exists && !bytes(backup.Previous).empty() && file.content == bytes(backup.Previous)) return true;
  // A resolution that began on a deleted file: it is still deleted.
  if (!file.exists && !backup.Previous && backup.Phase == phaseRestoring) return true;
  // Existence is compared along with the content, so that a missing file is not taken for an empty
  // one.
  return file.exists == backup.Existed && file.content == bytes(backup.Original);
}

Result<> Config::reconcile(snapshot& backup, const fileState& file, fold f) const {
  if (matches(backup, file)) return {};
  // Only an active backup has a settled patch to compare an edit with. In the middle of a write,
  // or with the file gone, unknown content is refused.
  if (backup.Phase != phaseActive || !file.exists) return changed();
  return merge(backup, file, f);
}

// Folds an outside edit made while the patch is in place into the backup, as long as it left
// the assistant's own keys and provider entry alone, the model and its reasoning effort aside
// (Codex's own choice): Original becomes the edited file with the user's values of the
// managed keys from before the assistant's first change, Applied the edited file as found.
Result<> Config::merge(snapshot& backup, const fileState& file, fold f) const {
  // All three versions are compared as decoded settings, so a change of layout or comments alone
  // does not count as a conflict.
  auto current = decode(file.content);
  auto applied = decode(bytes(backup.Applied));
  auto original = decode(bytes(backup.Original));
  if (!current || !applied || !original) return changed();

  for (const auto& s : managedSettings) {
    if (std::ranges::find(chosenInCodex, s.key) != chosenInCodex.end()) continue;
    if (!deepEqual(current->get(s.key), applied->get(s.key))) return changed();
  }
  if (!current->get_as<toml::table>(providersKey) || !applied->get_as<toml::table>(providersKey) ||
      !deepEqual(providerEntry(*current), providerEntry(*applied))) {
    return changed();
  }

  takeBack(*current, *original, nullptr);

  // If the assistant created the file and the user has added nothing, Existed stays false and
  // Restore removes it. Once the user's own settings are in it, Existed turns true, so that
  // Restore writes them back instead of deleting them.
  if (!current->empty() || backup.Existed) {
    backup.Original = encode(*current);
    backup.Existed = true;
  }
  // Takes the bytes as read, not an encoding of the table that takeBack has altered: matches
  // compares bytes, and the next call must find this file known.
  backup.Applied = file.content;
  return f == fold::save ? save(backup) : Result<>();
}

Result<> Config::Apply(std::string_view baseURL, std::string_view localKey, std::string_view model) const {
  const auto start = readRegular(Path, configLimit);
  if (!start) return fail(errReadForApply);
  auto backup = load();
  if (!backup) return std::unexpected(backup.error());
  if (*backup) {
    if (auto r = reconcile(**backup, *start); !r) return r;
  }

  auto document = decode(start->content);
  if (!document) return fail(errConfigFormat);
  const toml::table asFound = *document;
  if (auto r = patchInto(*document, backup->has_value(), {baseURL, localKey, model}); !r) return r;
  // A file that already carries the patch, compared as settings (Codex may have written it in its
  // own layout), is left as it is: its bytes, mode and time, and with them the version that
  // Codex's own writes are checked against. Only the backup learns it, when it must.
  if (*backup && start->exists && asFound == *document) {
    snapshot& current = **backup;
    // A settled backup needs no save. Otherwise, as when a crash came after the patch but before
    // "active" was saved, the record is completed here without touching the file.
    if (current.Phase == phaseActive && bytes(current.Applied) == start->content) return {};
    current.Applied = start->content;
    current.Phase = phaseActive;
    current.Previous.reset();
    return save(current);
  }
  const std::string patched = encode(*document);

  snapshot next;
  if (*backup) {
    // An existing backup carries Original and Initial forward. Taking them from the file again
    // would record the assistant's own patch as the user's original.
    next = std::move(**backup);
  } else {
    next.Path = cleanPath(Path);
    next.Existed = start->exists;
    next.Original = next.Initial = contentOf(*start);
  }
  // Previous and Applied must both be on disk before the file changes, so that a crash on either
  // side of the write leaves content that matches recognises.
  next.Previous = contentOf(*start);
  next.Applied = patched;
  next.Phase = phaseApplying;
  if (auto r = save(next); !r) return r;

  // Catches a program that wrote the file since the first read. The backup then stays in
  // "applying", and the other program's content is not overwritten.
  const auto again = readRegular(Path, configLimit);
  if (!again || again->exists != start->exists || again->content != start->content) return changed();
  if (!common::AtomicWrite(Path, patched)) return fail("写入 Codex 配置失败；原配置已备份，可通过恢复入口还原。");

  // If this last save fails, the patch is already in place; running Apply again with the same
  // values finds it there and only settles the backup.
  next.Phase = phaseActive;
  next.Previous.reset();
  return save(next);
}

// Patches a copy in memory and checks that nothing changed. Any read or decode failure gives
// false, which sends Connect through the full Apply, where the error is reported.
bool Config::Carries(std::string_view baseURL, std::string_view localKey, std::string_view model) const {
  const auto file = readRegular(Path, configLimit);
  const auto backup = load();
  if (!file || !file->exists || !backup || !*backup) return false;
  if ((*backup)->Phase != phaseActive || bytes((*backup)->Applied) != file->content) return false;
  auto document = decode(file->content);
  if (!document) return false;
  const toml::table asFound = *document;
  return patchInto(*document, true, {baseURL, localKey, model}) && *document == asFound;
}

Result<> Config::Restore() const {
  auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return {};
  snapshot& backup = **loaded;

  const auto before = readRegular(Path, configLimit);
  if (!before) return fail(errReadForRestore);
  // Must come before the restore: it moves the user's edits made since the patch into Original,
  // which is what gets written back.
  if (auto r = reconcile(backup, *before); !r) return r;
  return restoreFrom(backup, *before);
}

Result<> Config::restoreFrom(snapshot& backup, const fileState& before) const {
  // Saved before the file is touched, so that a repeated Restore recognises both the content from
  // before the write and the restored original.
  backup.Phase = phaseRestoring;
  backup.Previous = contentOf(before);
  if (auto r = save(backup); !r) return r;

  return replaceWith(fileState{std::string(bytes(backup.Original)), backup.Existed}, before);
}

Result<> Config::replaceWith(const fileState& target, const fileState& before) const {
  const auto again = readRegular(Path, configLimit);
  if (!again || again->exists != before.exists || again->content != before.content) return changed();
  if (target.exists) {
    // A file that already is the target keeps its bytes, mode and time.
    if ((!again->exists || again->content != target.content) && !common::AtomicWrite(Path, target.content)) {
      return fail(errWriteOriginal);
    }
  } else if (again->exists && !removeFile(Path)) {
    return fail(errRemoveFile);
  }
  // The backup goes last, since without it nothing could be restored. If removal fails, the next
  // Restore finds the file already at its target, leaves it alone and tries the removal again.
  if (!removeFile(BackupPath)) return fail(errCleanBackup);
  return {};
}

// Although const, this may write the backup when it folds in an outside edit; ConfigView uses the
// in-memory form instead.
Result<> Config::Verify() const { return verify(fold::save); }

Result<> Config::verify(fold f) const {
  auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return Fail(Error::Problem(std::string(codeFirstConnect), std::string(errFirstConnect)));
  snapshot& backup = **loaded;

  const auto file = readRegular(Path, configLimit);
  if (!file) return Fail(Error(std::string(errConfigChanged), file.error().SystemError()));
  if (!file->exists) return changed();
  if (auto r = reconcile(backup, *file, f); !r) return r;
  // Reconcile also accepts the states of an interrupted write. A backup in "applying" over a file
  // still at Previous passes there but fails here, because the patch is not in place.
  if (file->content != bytes(backup.Applied)) return changed();
  return {};
}

std::vector<std::string> Overrides(std::string_view layer) {
  const auto document = decode(layer);
  if (!document) return {};
  std::vector<std::string> keys;
  for (const auto& s : managedSettings) {
    // Presence alone counts: a layer that repeats the assistant's own value is listed too.
    if (s.part == role::route && document->contains(s.key)) keys.emplace_back(s.key);
  }
  if (providerEntry(*document)) keys.push_back(entryName());
  return keys;
}

// Reads the backup's Applied, not the file, so a model just picked in Codex shows up only after
// Verify has folded that edit in; Follow calls them in this order. A model value that is not a
// string gives none.
Result<std::optional<std::string>> Config::Model() const {
  const auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::optional<std::string>();
  const auto applied = decode(bytes((*loaded)->Applied));
  if (!applied) return fail(errConfigFormat);
  return applied->get(modelKey) ? applied->get(modelKey)->value<std::string>() : std::nullopt;
}

Result<std::vector<std::string>> Config::Differences(std::string_view baseURL, std::string_view localKey,
                                                    std::string_view model) const {
  const auto file = readRegular(Path, configLimit);
  if (!file) return fail(errReadForApply);
  const auto document = decode(file->content);
  if (!document) return fail(errConfigFormat);
  const auto* entry = providerEntry(*document);
  const patchValues values{baseURL, localKey, model};
  std::vector<std::string> differing;
  const auto check = [&](const toml::table* table, const setting& s, const std::string& prefix) {
    // Settings with the role "other" are passed over, so a difference in them is not reported.
    if (s.part != role::other && !holds(table, s, values)) differing.push_back(prefix + std::string(s.key));
  };
  for (const auto& s : managedSettings) check(&*document, s, "");
  // A missing entry and one that is not a table both reach the check as a null table. The prefix
  // keeps the entry's keys apart from top-level ones.
  for (const auto& s : entrySettings) check(entry ? entry->as_table() : nullptr, s, entryName() + ".");
  return differing;
}

}  // namespace codex
