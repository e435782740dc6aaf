#include "codex/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "codex/toml.h"

#include "codex/layout.h"
#include "codex/nesting.h"
#include "common/file.h"
#include "common/text.h"

namespace codex {

const std::string_view errConfigChanged =
    "Codex 配置已由其他工具修改。请保留当前文件，并根据连接助手备份手动合并后重试。";
const std::string_view errFirstConnect = "请点击连接以完成首次配置。";
const std::string_view errConfigFormat = "Codex 配置格式有误，请修复 config.toml 后重试；原文件已保留。";

namespace {

using common::Error;
using common::Fail;
using common::Result;

constexpr std::string_view providerID = "orvane_assistant";
constexpr std::string_view providersKey = "model_providers";
constexpr std::array<std::string_view, 5> managedKeys = {"model_provider", "model", "model_reasoning_effort",
                                                         "openai_base_url", "profile"};
// The managed keys that Codex itself sets when the user picks a model in it (its new-model offer,
// /model): while everything else of the patch stands, Codex still goes through the relay, and
// the choice is the user's.
constexpr std::array<std::string_view, 2> chosenInCodex = {"model", "model_reasoning_effort"};
constexpr std::string_view phaseApplying = "applying";
constexpr std::string_view phaseActive = "active";
constexpr std::string_view phaseRestoring = "restoring";

std::unexpected<Error> fail(std::string_view message) { return Fail(std::string(message)); }
std::unexpected<Error> changed() {
  return Fail(Error::Problem(std::string(codeConfigChanged), std::string(errConfigChanged)));
}

// toml++ parses by recursion: a file nested deeply enough would exhaust the stack before it
// could answer, so the nesting is measured first.
std::optional<toml::table> decode(std::string_view text) {
  if (nestingDepth(text) > MaxNesting) return std::nullopt;
  auto parsed = toml::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).table();
}

const toml::node* providerEntry(const toml::table& document) {
  const auto* providers = document.get_as<toml::table>(providersKey);
  return providers ? providers->get(providerID) : nullptr;
}

// Kind and value, recursively; key order and formatting do not count, and 1 differs from 1.0.
// Two missing values are equal.
bool deepEqual(const toml::node* a, const toml::node* b) {
  return toml::node_view<const toml::node>(a) == toml::node_view<const toml::node>(b);
}

// Puts the user's own settings back into `document`, from `original`: each managed key, and the
// provider entry. Given `applied` (what the assistant wrote), only what still equals it: a
// setting another program changed keeps that program's value.
void takeBack(toml::table& document, const toml::table& original, const toml::table* applied) {
  const auto ours = [applied](const toml::node* now, const toml::node* written) {
    return !applied || deepEqual(now, written);
  };
  for (const auto key : managedKeys) {
    if (!ours(document.get(key), applied ? applied->get(key) : nullptr)) continue;
    if (const auto* value = original.get(key)) {
      document.insert_or_assign(key, *value);
    } else {
      document.erase(key);
    }
  }
  auto* providers = document.get_as<toml::table>(providersKey);
  if (!providers || !ours(providers->get(providerID), applied ? providerEntry(*applied) : nullptr)) return;
  if (const auto* entry = providerEntry(original)) {
    providers->insert_or_assign(providerID, *entry);
  } else {
    providers->erase(providerID);
  }
  if (providers->empty()) document.erase(providersKey);
}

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
             (key.str() == "experimental_bearer_token" ? "（已隐藏）" : shown(&value));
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

std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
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
  const auto text = readRecord(BackupPath, "读取配置备份失败，请检查文件权限。");
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<snapshot>();

  snapshot backup;
  const bool valid = common::Unmarshal(**text, backup).has_value() && backup.Path == cleanPath(Path) &&
                     !bytes(backup.Applied).empty() &&
                     (backup.Phase == phaseApplying || backup.Phase == phaseActive || backup.Phase == phaseRestoring);
  if (!valid) return Fail(Error::Problem(std::string(codeBackupDamaged), "配置备份需要人工检查，请保留备份文件。"));
  return std::optional<snapshot>(std::move(backup));
}

Result<> Config::save(const snapshot& backup) const {
  if (!common::AtomicWrite(BackupPath, common::Marshal(backup))) return Fail("保存配置备份失败，请检查文件权限。");
  return {};
}

bool Config::matches(const snapshot& backup, const fileState& file) {
  if (file.exists && file.content == bytes(backup.Applied)) return true;
  if (backup.Phase == phaseActive) return false;
  if (file.exists && !bytes(backup.Previous).empty() && file.content == bytes(backup.Previous)) return true;
  // A resolution that began on a deleted file: it is still deleted.
  if (!file.exists && !backup.Previous && backup.Phase == phaseRestoring) return true;
  return file.exists == backup.Existed && file.content == bytes(backup.Original);
}

Result<> Config::reconcile(snapshot& backup, const fileState& file) const {
  if (matches(backup, file)) return {};
  if (backup.Phase != phaseActive || !file.exists) return changed();
  return merge(backup, file);
}

// Folds an outside edit made while the patch is in place into the backup, as long as it left
// the assistant's own keys and provider entry alone, the model and its reasoning effort aside
// (Codex's own choice): Original becomes the edited file with the user's values of the
// managed keys from before the assistant's first change, Applied the edited file as found.
Result<> Config::merge(snapshot& backup, const fileState& file) const {
  auto current = decode(file.content);
  auto applied = decode(bytes(backup.Applied));
  auto original = decode(bytes(backup.Original));
  if (!current || !applied || !original) return changed();

  for (const auto key : managedKeys) {
    if (std::ranges::find(chosenInCodex, key) != chosenInCodex.end()) continue;
    if (!deepEqual(current->get(key), applied->get(key))) return changed();
  }
  if (!current->get_as<toml::table>(providersKey) || !applied->get_as<toml::table>(providersKey) ||
      !deepEqual(providerEntry(*current), providerEntry(*applied))) {
    return changed();
  }

  takeBack(*current, *original, nullptr);

  if (!current->empty() || backup.Existed) {
    backup.Original = encode(*current);
    backup.Existed = true;
  }
  backup.Applied = file.content;
  return save(backup);
}

Result<> Config::Apply(std::string_view baseURL, std::string_view localKey, std::string_view model) const {
  const auto start = readRegular(Path);
  if (!start) return fail("读取 Codex 配置失败，请检查文件权限与文件类型。");
  auto backup = load();
  if (!backup) return std::unexpected(backup.error());
  if (*backup) {
    if (auto r = reconcile(**backup, *start); !r) return r;
  }

  auto document = decode(start->content);
  if (!document) return fail(errConfigFormat);
  toml::table providers;
  if (const auto* existing = document->get(providersKey)) {
    if (!existing->is_table()) return fail(errConfigFormat);
    providers = *existing->as_table();
  }
  if (providers.contains(providerID) && !*backup) return changed();

  // The effort is Codex's business once the file is ours: picked in Codex for this model, it
  // stays while the model does.
  const auto* fileModel = document->get("model");
  const bool keepEffort = *backup && document->contains("model_reasoning_effort") && fileModel &&
                          fileModel->value<std::string>() == model;
  document->insert_or_assign("model_provider", std::string(providerID));
  document->insert_or_assign("model", std::string(model));
  if (!keepEffort) document->insert_or_assign("model_reasoning_effort", "high");
  document->insert_or_assign("openai_base_url", std::string(baseURL));
  document->erase("profile");
  providers.insert_or_assign(providerID, toml::table{
                                             {"name", "Orvane 连接助手"},
                                             {"base_url", std::string(baseURL)},
                                             {"wire_api", "responses"},
                                             {"experimental_bearer_token", std::string(localKey)},
                                             {"requires_openai_auth", false},
                                             {"supports_websockets", false},
                                         });
  document->insert_or_assign(providersKey, std::move(providers));
  const std::string patched = encode(*document);

  snapshot next;
  if (*backup) {
    next = std::move(**backup);
  } else {
    next.Path = cleanPath(Path);
    next.Existed = start->exists;
    next.Original = next.Initial = contentOf(*start);
  }
  next.Previous = contentOf(*start);
  next.Applied = patched;
  next.Phase = phaseApplying;
  if (auto r = save(next); !r) return r;

  const auto again = readRegular(Path);
  if (!again || again->exists != start->exists || again->content != start->content) return changed();
  if (!common::AtomicWrite(Path, patched)) return fail("写入 Codex 配置失败；原配置已备份，可通过恢复入口还原。");

  next.Phase = phaseActive;
  next.Previous.reset();
  return save(next);
}

Result<> Config::Restore() const {
  auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return {};
  snapshot& backup = **loaded;

  const auto before = readRegular(Path);
  if (!before) return fail("读取 Codex 配置失败，请检查文件权限。");
  if (auto r = reconcile(backup, *before); !r) return r;
  return restoreFrom(backup, *before);
}

Result<> Config::restoreFrom(snapshot& backup, const fileState& before) const {
  backup.Phase = phaseRestoring;
  backup.Previous = contentOf(before);
  if (auto r = save(backup); !r) return r;

  const auto again = readRegular(Path);
  if (!again || again->exists != before.exists || again->content != before.content) return changed();
  if (backup.Existed) {
    if (!common::AtomicWrite(Path, bytes(backup.Original))) return fail("恢复配置失败，请检查文件权限；备份已保留。");
  } else if (again->exists && !removeFile(Path)) {
    return fail("移除助手配置失败，请检查文件权限。");
  }

  if (!removeFile(BackupPath)) return fail("原配置已恢复，清理备份失败，请检查文件权限。");
  return {};
}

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
  for (const auto key : managedKeys) {
    row(key, original.get(key), applied.get(key), current ? current->get(key) : nullptr, shown(applied.get(key)));
  }
  const auto* ours = providerEntry(applied);
  row("[model_providers.orvane_assistant]", providerEntry(original), ours, current ? providerEntry(*current) : nullptr,
      ours ? "助手的中转条目" : "未设置");
  return lines;
}

Result<> Config::Verify() const {
  auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return Fail(Error::Problem(std::string(codeFirstConnect), std::string(errFirstConnect)));
  snapshot& backup = **loaded;

  const auto file = readRegular(Path);
  if (!file) return Fail(Error(std::string(errConfigChanged), file.error().SystemError()));
  if (!file->exists) return changed();
  if (auto r = reconcile(backup, *file); !r) return r;
  if (file->content != bytes(backup.Applied)) return changed();
  return {};
}

std::vector<std::string> Overrides(std::string_view layer) {
  const auto document = decode(layer);
  if (!document) return {};
  std::vector<std::string> keys;
  for (const std::string_view key : {"model_provider", "openai_base_url"}) {
    if (document->contains(key)) keys.emplace_back(key);
  }
  if (providerEntry(*document)) keys.push_back(std::string(providersKey) + "." + std::string(providerID));
  return keys;
}

Result<std::optional<std::string>> Config::Model() const {
  const auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::optional<std::string>();
  const auto applied = decode(bytes((*loaded)->Applied));
  if (!applied) return fail(errConfigFormat);
  return applied->get("model") ? applied->get("model")->value<std::string>() : std::nullopt;
}

Result<std::vector<std::string>> Config::Differences(std::string_view baseURL, std::string_view localKey,
                                                    std::string_view model) const {
  const auto file = readRegular(Path);
  if (!file) return fail("读取 Codex 配置失败，请检查文件权限与文件类型。");
  const auto document = decode(file->content);
  if (!document) return fail(errConfigFormat);
  const auto* entry = providerEntry(*document);
  const auto* provider = entry ? entry->as_table() : nullptr;
  const auto text = [](const toml::node* node) { return node ? node->value<std::string>() : std::nullopt; };
  const std::string prefix = std::string(providersKey) + "." + std::string(providerID) + ".";
  const std::pair<std::string, bool> checks[] = {
      {"model_provider", text(document->get("model_provider")) == providerID},
      {"model", text(document->get("model")) == model},
      {"openai_base_url", text(document->get("openai_base_url")) == baseURL},
      {prefix + "base_url", provider && text(provider->get("base_url")) == baseURL},
      {prefix + "wire_api", provider && text(provider->get("wire_api")) == "responses"},
      {prefix + "experimental_bearer_token", provider && text(provider->get("experimental_bearer_token")) == localKey},
  };
  std::vector<std::string> differing;
  for (const auto& [key, same] : checks) {
    if (!same) differing.push_back(key);
  }
  return differing;
}

}  // namespace codex
