/*
 * Holds what the window and the commands share: the token and directories a run starts from, the
 * texts that explain a refusal and its ways out, and the read-only look at the saved state.
 * Failures travel as Result values, and only lookOn prints one. The conflict texts build on each
 * other: wayOutLines picks the case by error code, conflictOf reads the changes, and conflictLines
 * wraps the table of conflictTable with the commands and the place of the kept files.
 */
#include "shell/shell.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/paths.h"
#include "codex/config.h"
#include "common/text.h"
#include "common/wording.h"
#include "platform/autostart.h"
#include "platform/credentials.h"
#include "usage/store.h"

namespace shell {
namespace {

using common::Fail;
using common::Result;

// An unset variable and an empty one both come back as an empty string, so callers treat them
// alike.
std::string getenvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Result<std::string> tokenOrSaved(std::string_view typed) {
  if (typed.empty()) return platform::GetToken();
  return std::string(typed);
}

Result<> keepToken(std::string_view token) { return platform::SaveToken(std::string(token)); }

app::SaveFunc keeping(std::string_view typed) { return typed.empty() ? app::SaveFunc() : keepToken; }

Result<directories> userDirectories() {
  const auto config = platform::ConfigHome();
  if (!config) return std::unexpected(config.error());
  std::string codexHome = getenvOr("CODEX_HOME");
  // An empty CODEX_HOME counts as unset; with HOME=/home/u the result is /home/u/.codex. A
  // relative CODEX_HOME is passed on as it is, and readOnlooker makes it absolute through
  // absolutePath.
  if (codexHome.empty()) codexHome = getenvOr("HOME") + "/.codex";
  return directories{*config + "/Orvane/ConnectionAssistant", codexHome};
}

Result<std::string> absolutePath(const std::string& path) {
  if (path.starts_with('/')) return codex::cleanPath(path);
  std::error_code ec;
  // The error_code overload reports a working directory that is gone as a failure here instead of
  // throwing.
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return Fail("Codex 配置目录无效。");
  return codex::cleanPath(cwd.string() + "/" + path);
}

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed per line, because stdout into a pipe is buffered in blocks and a reader would
  // otherwise see the line late.
  std::fflush(stdout);
}

void complain(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::optional<common::Conflict> conflictOf(const codex::ConfigView& c) {
  auto changes = c.Changes();
  // Two layers: the read itself may fail, and a successful read may hold no changes. Both give
  // nothing.
  if (!changes || !*changes) return std::nullopt;
  return common::Conflict{std::move(**changes), c.KeptPath()};
}

std::vector<std::string> conflictTable(const common::ConfigChanges& changes) {
  namespace words = common::wording;
  // The heads are the first row, so they count towards the column widths like any other.
  std::vector<std::array<std::string, 4>> rows{
      {std::string(words::settingHead), std::string(words::originalHead), std::string(words::appliedHead),
       std::string(words::nowHead)}};
  for (const auto& s : changes.settings) {
    if (!common::EverSet(s)) continue;
    rows.push_back({s.key, std::string(common::ValueWords(s.original)), std::string(common::ValueWords(s.applied)),
                    common::NowWords(changes, s)});
  }
  std::array<std::size_t, 4> widths{};
  for (const auto& row : rows) {
    // Measured in terminal columns, not bytes: a Chinese character takes three bytes in UTF-8 but
    // two columns.
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], common::DisplayWidth(row[i]));
  }
  std::vector<std::string> lines;
  if (const auto file = common::FileWords(changes); !file.empty()) lines.push_back("  " + file);
  for (const auto& row : rows) {
    std::string line = " ";
    // Two spaces between columns; the last one is not padded.
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Each cell brings one space before it and, except the last, one after its padding. A cell 5
      // wide in a column of 8 gets 4 spaces, and the next cell's own makes 5: 3 to fill and 2
      // between.
      line += " " + row[i] + (i + 1 < row.size() ? std::string(widths[i] - common::DisplayWidth(row[i]) + 1, ' ') : "");
    }
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> conflictLines(const common::Conflict& c, bool commands) {
  std::vector<std::string> lines{"config.toml 中由连接助手管理的设置："};
  for (auto& line : conflictTable(c.changes)) lines.push_back(std::move(line));
  if (commands) {
    lines.push_back("可以选择其中一种处理方式：");
    // Hides the flag of the same name from here to the end of the block.
    std::vector<std::string> commands;
    for (const auto& way : common::wording::waysOut) commands.push_back(common::wording::wayOutCommand(way));
    // std::ranges::max needs at least one element, so waysOut must not be empty.
    const std::size_t width = std::ranges::max(commands, {}, &std::string::size).size();
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const auto& way = common::wording::waysOut[i];
      // Entry i of commands was built from entry i of waysOut, so the two stay paired. With a
      // longest command of 30 bytes, one of 24 is followed by 8 spaces.
      lines.push_back("  " + commands[i] + std::string(width - commands[i].size() + 2, ' ') + std::string(way.title) + "：" +
                      std::string(way.does));
    }
  }
  lines.push_back(common::wording::keptBeforeResolving(c.kept));
  return lines;
}

std::vector<std::string> wayOutLines(const common::Error& e, const codex::ConfigView& c) {
  if (e.Code() == codex::codeConfigChanged) {
    // Read afresh from the view, so there are no lines when the view has no changes to tell of.
    const auto conflict = conflictOf(c);
    return conflict ? conflictLines(*conflict) : std::vector<std::string>{};
  }
  if (e.Code() == codex::codeBackupDamaged) return {std::string(common::wording::repairBackup)};
  // A first-connect refusal counts only while an entry is left behind; without one there is no
  // entry to remove and no line to add.
  if (e.Code() != codex::codeEntryLeft && !(e.Code() == codex::codeFirstConnect && c.EntryLeft())) return {};
  return {std::string(entryLeftText), "运行 orvane-assistant repair entry 会先另存当前文件、再移除该条目，之后即可重新连接。"};
}

const std::string_view entryLeftText =
    "config.toml 中的 [model_providers.orvane_assistant] 条目已被其他程序改动，处理冲突时按您的选择保留了下来；"
    "连接助手不会覆盖它。";

std::string entryReplacedText(const std::string& kept) {
  return "已移除 config.toml 中其他程序改过的 [model_providers.orvane_assistant] 条目，改动前的文件另存在 " + kept +
         "。现在可以重新连接。";
}

// The record tells only whether the newest request used the backup, so the answer is relative to
// the chosen line. The result may point at `chosen` itself, which must outlive it.
const common::Line* lineInUse(const std::string& assistantDir, const common::Line& chosen) {
  const auto over = usage::NewestOverBackup(assistantDir, std::chrono::system_clock::now() - std::chrono::minutes(10));
  if (!over) return nullptr;
  return *over ? &common::OtherLine(chosen.endpoint) : &chosen;
}

Result<std::optional<usage::Balance>> balanceNow(const common::Context::Ptr& ctx, const std::string& assistantDir,
                                                 const common::Line& chosen) {
  const auto token = platform::GetToken();
  // Checked before the records are read or a request is made. A keyring that can't be read ends
  // here too, as nothing instead of an error.
  if (!token || token->empty()) return std::nullopt;
  const common::Line* used = lineInUse(assistantDir, chosen);
  return usage::FetchBalance(ctx, (used != nullptr ? *used : chosen).endpoint, *token);
}

std::string keptText(const std::string& folder) { return "替换前的文件已另存到 " + folder + "。"; }

std::string_view resolvedText(codex::Resolution way) { return wayOut(way).done; }

// Stops at the first step that fails and hands its error on unchanged. The settings path depends
// on both directories, so these are settled first.
Result<onlooker> readOnlooker() {
  auto dirs = userDirectories();
  if (!dirs) return std::unexpected(dirs.error());
  auto codexHome = absolutePath(dirs->codexHome);
  if (!codexHome) return std::unexpected(codexHome.error());
  const app::Paths paths{dirs->assistant, *codexHome};
  auto settings = app::LoadSettings(paths.Settings());
  if (!settings) return std::unexpected(settings.error());
  return onlooker{std::move(*dirs), std::move(*codexHome), std::move(*settings), codex::ConfigView(paths.Config())};
}

// When this gives nothing the reason is already printed, so a command need only return its failure
// status.
std::optional<onlooker> lookOn() {
  auto state = readOnlooker();
  if (!state) {
    complain(state.error().Message());
    return std::nullopt;
  }
  return std::move(*state);
}

}  // namespace shell
