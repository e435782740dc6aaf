#pragma once

#include <string_view>

// Texts that the window and the commands both show, written once.
namespace common::wording {

// The restore's confirmation, its question and what it warns of, and what it says when done.
inline constexpr std::string_view restoreQuestion = "恢复原配置";
inline constexpr std::string_view restoreDetail = "当前回复会中断，恢复后请重启 Codex。";
inline constexpr std::string_view restored = "原配置已恢复，请重启 Codex。自动连接已关闭。";

}  // namespace common::wording
