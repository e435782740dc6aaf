#pragma once

#include <string_view>

// The texts that name a part of the desktop: the menu bar and Terminal on macOS; elsewhere the
// system tray and whichever terminal program was found. Every other text is the same everywhere.
namespace common::desktop {

#if defined(__APPLE__)
inline constexpr std::string_view closingNote = "关闭窗口后驻留顶部菜单栏。选择「断开并退出」停止转发。";
inline constexpr std::string_view alreadyRunning = "连接助手已经运行，请使用菜单栏图标。";
inline constexpr std::string_view codexLaunched = "Codex 已在 Terminal 启动，请确认项目权限。";
#else
inline constexpr std::string_view closingNote = "关闭窗口后驻留系统托盘。选择「断开并退出」停止转发。";
inline constexpr std::string_view alreadyRunning = "连接助手已经运行，请使用系统托盘图标。";
inline constexpr std::string_view codexLaunched = "Codex 已在终端启动，请确认项目权限。";
#endif

}  // namespace common::desktop
