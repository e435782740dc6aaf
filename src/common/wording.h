#pragma once

#include <string>
#include <string_view>

// Texts that the window and the commands both show, written once.
namespace common::wording {

// The restore's confirmation, its question and what it warns of, and what it says when done.
inline constexpr std::string_view restoreQuestion = "恢复原配置";
inline constexpr std::string_view restoreDetail = "当前回复会中断，恢复后请重启 Codex。";
inline constexpr std::string_view restored = "原配置已恢复，请重启 Codex。自动连接已关闭。";

// The way past a damaged configuration backup, named wherever its refusal is shown.
inline constexpr std::string_view repairBackup =
    "运行 orvane-assistant repair backup 可将损坏的 codex-backup.json 另存一旁（config.toml 保持不变），之后即可重新连接。";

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
