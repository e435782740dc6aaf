#include "codex/env.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "codex/config.h"
#include "codex/files.h"
#include "common/file.h"
#include "common/loopback.h"

namespace codex {
namespace {

using common::Fail;
using common::Result;

// What the assistant adds. Codex reads the uppercase name first and most other programs the
// lowercase one; both are set so that neither wins with the user's list alone.
const std::array<std::string, 3> ourLines = {
    "# Orvane 连接助手：让 Codex 直连本机中转，不经过代理（恢复原配置时移除）",
    "NO_PROXY=" + std::string(common::LoopbackHosts) + ",${NO_PROXY}",
    "no_proxy=" + std::string(common::LoopbackHosts) + ",${no_proxy}",
};

const std::string failedRead = "读取 Codex 环境文件（.env）失败，请检查文件权限与文件类型。";
const std::string failedRestore = "恢复 Codex 环境文件（.env）失败，请检查文件权限；备份已保留。";

// The lines of `content`, each with its line feed when it has one.
std::vector<std::string_view> linesOf(std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    const size_t end = std::min(content.find('\n'), content.size() - 1) + 1;
    lines.push_back(content.substr(0, end));
    content.remove_prefix(end);
  }
  return lines;
}

std::string_view withoutLineFeed(std::string_view line) { return line.substr(0, line.find('\n')); }

bool isOurs(std::string_view line) { return std::ranges::find(ourLines, withoutLineFeed(line)) != ourLines.end(); }

// `content` without any line that equals one of the assistant's; the others keep their bytes.
std::string withoutOurs(std::string_view content) {
  std::string rest;
  for (const auto line : linesOf(content)) {
    if (!isOurs(line)) rest += line;
  }
  return rest;
}

}  // namespace

Result<> Env::Apply() const {
  const auto file = readRegular(Path, limit);
  if (!file) return Fail(failedRead);
  const auto record = load();
  if (!record) return std::unexpected(record.error());
  if (Carries(file->content)) {
    if (*record) return {};
    // Lines whose record is gone (removed by hand): a record that takes them back out.
    return save({cleanPath(Path), true, withoutOurs(file->content), file->content});
  }

  std::string applied = file->content;
  if (!applied.empty() && !applied.ends_with('\n')) applied += '\n';
  for (const auto& line : ourLines) (applied += line) += '\n';
  // The record first: until the file is written it still equals the record's Original.
  if (auto r = save({cleanPath(Path), file->exists, contentOf(*file), applied}); !r) return r;
  if (!common::AtomicWrite(Path, applied)) return Fail("写入 Codex 环境文件（.env）失败，请检查文件权限。");
  return {};
}

bool Env::Applied() const {
  const auto file = readRegular(Path, limit);
  const auto record = load();
  return file && record && *record && Carries(file->content);
}

Result<> Env::Restore() const {
  const auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return {};
  const envRecord& record = **loaded;

  const auto file = readRegular(Path, limit);
  if (!file) return Fail(failedRead);
  const bool asWritten = file->exists && file->content == bytes(record.Applied);
  const bool asBefore = file->exists == record.Existed && file->content == bytes(record.Original);
  if (asWritten && record.Existed) {
    if (!common::AtomicWrite(Path, bytes(record.Original))) return Fail(failedRestore);
  } else if (asWritten) {
    if (!removeFile(Path)) return Fail("移除助手创建的 .env 失败，请检查文件权限。");
  } else if (!asBefore && std::ranges::any_of(linesOf(file->content), isOurs)) {
    // Edited since the assistant wrote it: the user's lines stay, only ours go.
    if (!common::AtomicWrite(Path, withoutOurs(file->content))) return Fail(failedRestore);
  }
  if (!removeFile(BackupPath)) return Fail(".env 已恢复，清理备份失败，请检查文件权限。");
  return {};
}

Result<std::string> Env::Content() const {
  auto file = readRegular(Path, limit);
  if (!file) return Fail(failedRead);
  return std::move(file->content);
}

bool Env::Carries(std::string_view content) {
  const auto lines = linesOf(content);
  return std::ranges::all_of(ourLines, [&](std::string_view ours) {
    return std::ranges::any_of(lines, [&](std::string_view line) { return withoutLineFeed(line) == ours; });
  });
}

Result<std::optional<envRecord>> Env::load() const {
  const auto text = common::ReadRecord(BackupPath, 4 * limit, "读取 .env 备份失败，请检查文件权限。");
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<envRecord>();
  envRecord record;
  if (!common::Unmarshal(**text, record) || record.Path != cleanPath(Path) || bytes(record.Applied).empty()) {
    return Fail(".env 备份需要人工检查，请保留备份文件。");
  }
  return std::optional<envRecord>(std::move(record));
}

Result<> Env::save(const envRecord& record) const {
  if (!common::AtomicWrite(BackupPath, common::Marshal(record))) return Fail("保存 .env 备份失败，请检查文件权限。");
  return {};
}

}  // namespace codex
