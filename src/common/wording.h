#pragma once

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

}  // namespace common::wording
