#pragma once

#include <array>
#include <string>
#include <string_view>

// Texts that the window and the commands both show, written once.
namespace common::wording {

// The assistant's name: the window's title, and the name of its provider entry in Codex's configuration.
inline constexpr std::string_view assistantName = "Orvane 连接助手";

// What the status line says while an action runs.
inline constexpr std::string_view working = "正在处理…";

// The restore's confirmation, its question and what it warns of, and what it says when done.
inline constexpr std::string_view restoreQuestion = "恢复原配置";
inline constexpr std::string_view restoreDetail = "当前回复会中断，恢复后请重启 Codex。";
inline constexpr std::string_view restored = "原配置已恢复，请重启 Codex。自动连接已关闭。";

// The question before a damaged configuration backup is set aside.
inline constexpr std::string_view setAsideBackupQuestion = "将损坏的 codex-backup.json 另存一旁（config.toml 保持不变）？";

// The way past a damaged configuration backup, named wherever its refusal is shown.
inline constexpr std::string_view repairBackup =
    "运行 orvane-assistant repair backup 可将损坏的 codex-backup.json 另存一旁（config.toml 保持不变），之后即可重新连接。";

// The two ways out of another program's change of config.toml, in the order of codex::Resolution:
// the restore command's option, what the way is called, what it does, the question before it
// and what it says when done.
struct WayOut {
  std::string_view option;
  std::string_view title;
  std::string_view does;
  std::string_view question;
  std::string_view done;
};
inline constexpr std::array<WayOut, 2> waysOut{{
    {"--keep-changes", "保留其他程序的设置",
     "只把仍是助手写入的设置换回您原来的值，并移除仍未改动的助手中转条目",
     "保留其他程序的设置，只取回仍是连接助手写入的设置？当前回复会中断，之后请重启 Codex。",
     "已保留其他程序的设置，并取回了连接助手写入的设置。请重启 Codex。自动连接已关闭。"},
    {"--original", "恢复您原来的设置", "管理的设置换回您原来的值，移除助手中转条目，其他改动保留",
     "用您原来的设置覆盖其他程序的改动？当前回复会中断，之后请重启 Codex。",
     "您原来的设置已恢复，请重启 Codex。自动连接已关闭。"},
}};
// The command that takes `way` without asking.
inline std::string wayOutCommand(const WayOut& way) {
  return "orvane-assistant restore " + std::string(way.option) + " --yes";
}
// Both commands, each followed by its title in brackets, joined by `between`.
inline std::string wayOutCommands(std::string_view between) {
  return wayOutCommand(waysOut[0]) + "（" + std::string(waysOut[0].title) + "）" + std::string(between) +
         wayOutCommand(waysOut[1]) + "（" + std::string(waysOut[1].title) + "）";
}

// Another program's change of config.toml, shown as a table (common/changes.h): the file's
// state, the column heads, the words that stand for a value, the mark of a changed one.
inline constexpr std::string_view notToml = "config.toml 不是有效的 TOML";
inline constexpr std::string_view tooDeep = "（嵌套过深）";
inline constexpr std::string_view deleted = "config.toml 已被删除。";
inline constexpr std::string_view settingHead = "设置";
inline constexpr std::string_view originalHead = "您原来的";
inline constexpr std::string_view appliedHead = "助手写入的";
inline constexpr std::string_view nowHead = "现在";
inline constexpr std::string_view notSet = "未设置";
inline constexpr std::string_view ourEntry = "助手的中转条目";
inline constexpr std::string_view otherEntry = "另一个条目";
inline constexpr std::string_view changedMark = "（已被改动）";
inline constexpr std::string_view fileMissing = "（文件不存在）";
inline constexpr std::string_view unreadable = "（无法读取）";
// What stands for the local key inside a value that holds it.
inline constexpr std::string_view hidden = "（已隐藏）";

// Where a resolution will keep the versions it replaces, said before the user chooses one.
inline std::string keptBeforeResolving(std::string_view folder) {
  return "处理前，当前文件、原备份和您原来的配置会另存到 " + std::string(folder) + " 下的新文件夹；之后可以重新连接。";
}

}  // namespace common::wording
