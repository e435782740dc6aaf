#pragma once

// The assistant window as plain data and rules, free of any toolkit: every control and menu item
// with its text, place and action code; the look that a (connected, busy) pair gives the window;
// the order in which a status update is applied; what a click turns into. The Qt side only
// creates widgets from these tables and carries out the primitives of Surface.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/desktop.h"
#include "common/settings.h"
#include "common/wording.h"

namespace window {

inline constexpr int windowWidth = 580;
inline constexpr int windowHeight = 510;
inline constexpr std::string_view windowTitle = common::wording::assistantName;
// The connect button's title while disconnected.
inline constexpr std::string_view connectTitle = "连接并启用";
inline constexpr std::string_view readyLine = "Orvane Linux window and menu ready";
// The smoke check runs this long after the window is built.
inline constexpr int smokeDelayMilliseconds = 2000;
// A control without an action code.
inline constexpr std::int32_t noCode = -1;

enum class Kind { label, secureField, textField, popUp, button };
enum class Style { plain, heading, secondary };

// Every control, in creation order; the values index `controls`.
enum class Role : std::size_t {
  heading, hint, tokenCaption, token, line, tokenPage, modelCaption, model,
  connect, launch, status, install, restore, note, quit,
};

struct Control {
  Role role;
  std::string_view name;  // the widget's object name
  Kind kind;
  std::string_view text;
  int x;  // content area, origin at the lower left corner, y growing upwards
  int y;
  int width;
  int height;
  std::int32_t code;
  Style style;
};

inline constexpr std::array controls{
    Control{Role::heading, "heading", Kind::label, "连接你的 Codex", 26, 455, 528, 30, noCode, Style::heading},
    Control{Role::hint, "hint", Kind::label, "首次填写 Token 并连接，以后双击助手自动连接。", 26, 421, 528, 24, noCode,
            Style::plain},
    Control{Role::tokenCaption, "tokenCaption", Kind::label, "Orvane Token", 26, 390, 528, 24, noCode, Style::plain},
    Control{Role::token, "token", Kind::secureField, "", 26, 354, 528, 28, noCode, Style::plain},
    Control{Role::line, "line", Kind::popUp, "", 26, 309, 330, 32, noCode, Style::plain},
    Control{Role::tokenPage, "tokenPage", Kind::button, "获取 Token", 380, 309, 174, 34, 5, Style::plain},
    Control{Role::modelCaption, "modelCaption", Kind::label, "模型", 26, 277, 528, 24, noCode, Style::plain},
    Control{Role::model, "model", Kind::textField, "", 26, 243, 528, 28, noCode, Style::plain},
    Control{Role::connect, "connect", Kind::button, connectTitle, 26, 195, 180, 34, 1, Style::plain},
    Control{Role::launch, "launch", Kind::button, "选择项目并启动 Codex", 222, 195, 332, 34, 3, Style::plain},
    Control{Role::status, "status", Kind::label, "准备就绪。连接检测验证 Token 与服务可达性。", 26, 131, 528, 50, noCode,
            Style::plain},
    Control{Role::install, "install", Kind::button, "安装 Codex CLI", 26, 88, 225, 34, 2, Style::plain},
    Control{Role::restore, "restore", Kind::button, "断开并恢复原配置", 275, 88, 279, 34, 4, Style::plain},
    Control{Role::note, "note", Kind::label, common::desktop::closingNote, 26, 52, 528, 26, noCode, Style::secondary},
    Control{Role::quit, "quit", Kind::button, "断开并退出", 380, 10, 174, 34, 9, Style::plain},
};

// Both tables are indexed by their role enums.
template <typename Table>
constexpr bool inRoleOrder(const Table& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (static_cast<std::size_t>(table[i].role) != i) return false;
  }
  return true;
}
static_assert(inRoleOrder(controls));

constexpr const Control& control(Role role) { return controls[static_cast<std::size_t>(role)]; }

// The items of the line pop-up; the selected index is the line index sent with every action.
inline constexpr auto lineItems = common::settings::LineNames;

// The token field's placeholder around the service's token prefix.
std::string tokenPlaceholder(std::string_view tokenPrefix);

// A control's place with the origin at the upper left corner, as toolkits with y growing
// downwards take it.
struct Frame {
  int x;
  int y;
  int width;
  int height;
  bool operator==(const Frame&) const = default;
};
// Works for anything placed like a Control.
template <typename Placed>
constexpr Frame topLeftFrame(const Placed& p) {
  return {p.x, windowHeight - p.y - p.height, p.width, p.height};
}

// A button beyond the control table, in the free left part of the bottom row: it opens a
// dialog of its own and moves no control of the table.
struct Extra {
  std::string_view name;
  std::string_view text;
  int x;  // placed as a Control is
  int y;
  int width;
  int height;
};
inline constexpr Extra doctorButton{"doctor", "连接体检", 26, 10, 180, 34};
inline constexpr Extra usageButton{"usage", "用量", 216, 10, 150, 34};

// The connection check's dialog.
inline constexpr std::string_view doctorTitle = "连接体检";
inline constexpr std::string_view doctorAgain = "重新体检";
inline constexpr std::string_view doctorTurn = "试发一次真实请求（会消耗少量额度）";
inline constexpr std::string_view doctorCopy = "复制报告";
inline constexpr std::string_view doctorClose = "关闭";

// The usage dialog.
inline constexpr std::string_view usageTitle = "用量";
inline constexpr std::string_view usageReading = "正在读取用量记录…";
inline constexpr std::string_view usagePeriods = "总览";
inline constexpr std::string_view usageModels = "按模型（近 30 天）";
inline constexpr std::string_view usageChart = "每日 tokens（近 30 天，输入 + 输出）";
inline constexpr std::array<std::string_view, 6> usageColumns{"", "请求", "输入 tokens", "输出 tokens", "缓存占比", "失败"};
inline constexpr std::string_view usageInput = "输入";
inline constexpr std::string_view usageOutput = "输出";
inline constexpr std::string_view usageRefresh = "刷新";
inline constexpr std::string_view usageNote = "只记录次数、tokens 与时间，不保存任何对话内容。";
// The period the dialog asks for.
inline constexpr std::int32_t usageDays = 30;

// The buttons that follow the busy flag: every button but the quit button, in creation order.
bool followsBusy(const Control& control);

// The tray menu, in order.
enum class MenuRole : std::size_t { showWindow, toggle, launchMenu, dashboard, quit };

struct MenuItem {
  MenuRole role;
  std::string_view title;
  std::int32_t code;
};

inline constexpr std::array menuItems{
    MenuItem{MenuRole::showWindow, "打开连接助手", 7},
    MenuItem{MenuRole::toggle, "连接", 1},
    MenuItem{MenuRole::launchMenu, "选择项目并启动 Codex", 3},
    MenuItem{MenuRole::dashboard, "打开仪表盘", 6},
    MenuItem{MenuRole::quit, "断开并退出", 9},
};
static_assert(inRoleOrder(menuItems));

// The restore confirmation.
inline constexpr std::string_view restoreQuestion = common::wording::restoreQuestion;
inline constexpr std::string_view restoreDetail = common::wording::restoreDetail;
inline constexpr std::string_view restoreConfirm = "恢复";
inline constexpr std::string_view restoreCancel = "取消";

// The dialog about another program's change of config.toml, and its two ways out, each with the
// action code it sends once confirmed.
inline constexpr std::string_view conflictTitle = "Codex 配置已被其他程序修改";
// Its size, for the heading, the table of six settings and the note under it.
inline constexpr int conflictWidth = 780;
inline constexpr int conflictHeight = 340;
// The background of a value that another program changed: a light amber, readable under black.
inline constexpr std::uint32_t changedTint = 0xFFF3D6;
inline constexpr std::string_view conflictHeading =
    "另一个程序修改了 config.toml 中由连接助手管理的设置，助手已断开。下面是每项设置的三个值；请选择处理方式。";
inline constexpr std::string_view conflictLater = "暂不处理";
inline constexpr std::string_view conflictConfirm = "确定";
// The same dialog for the provider entry that a resolution kept because another program had changed it.
inline constexpr std::string_view entryHeading =
    "config.toml 中连接助手的中转条目被其他程序改过，助手不会覆盖它。确认后先另存当前文件，再移除该条目。";
struct ConflictWay {
  std::string_view name;  // the button's object name
  std::string_view title;
  std::string_view detail;  // the confirmation's text
  std::int32_t code;
  bool entry = false;  // the way past the leftover entry, rather than out of a change
};
inline constexpr std::array conflictWays{
    ConflictWay{"conflictKeep", common::wording::waysOut[0].title,
                "只把仍是连接助手写入的设置换回您原来的值，并移除未被改动的助手中转条目；其他程序的改动全部保留。"
                "自动连接将关闭，之后可重新连接。",
                10},
    ConflictWay{"conflictOriginal", "恢复我原来的设置",
                "用您原来的值覆盖其他程序对这些设置的改动，并移除助手中转条目；文件中的其他改动保留。"
                "自动连接将关闭，之后可重新连接。",
                11},
    ConflictWay{"entryReplace", "另存并移除该条目",
                "当前 config.toml 先另存到连接助手目录下的 codex-kept，再移除其中被改过的助手中转条目；之后可重新连接。",
                12, true},
};

// The alert about a damaged backup of config.toml: its way out sends actionSetAsideBackup.
inline constexpr std::string_view backupDamagedTitle = "配置备份已损坏";
inline constexpr std::string_view setAsideBackup = "另存一旁";

// Titles and enabled states for one (connected, busy) pair. The quit button and the menu items
// "打开连接助手", "打开仪表盘" and "断开并退出" are never disabled, so they have no entry.
struct Look {
  bool buttonsEnabled;  // every button that follows busy
  bool launchEnabled;   // the launch button and the launch menu item
  bool toggleEnabled;   // the menu's connect item
  bool fieldsEnabled;   // the token field, the model field and the line pop-up
  std::string_view connectTitle;
  std::string_view toggleTitle;
  std::string_view trayTitle;
  std::string_view trayTooltip;
  bool operator==(const Look&) const = default;
};
Look lookFor(bool connected, bool busy);
inline constexpr std::string_view waitingTooltip = "Orvane · 等待网络";

struct Update {
  std::string text;
  bool connected = false;
  bool busy = false;
  bool show = false;
  bool hide = false;
  bool clearToken = false;
  bool waiting = false;  // an automatic connect waits for the network: the tray's tooltip says so
};

// The primitives a toolkit provides; the rules below decide when and in which order they run.
class Surface {
 public:
  virtual void setStatus(const std::string& text) = 0;
  virtual void applyLook(const Look& look) = 0;
  virtual void clearToken() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  // Runs the folder chooser; nothing when the user cancels.
  virtual std::optional<std::string> chooseFolder() = 0;
  // Runs the restore confirmation; true only for "恢复".
  virtual bool confirmRestore() = 0;
  // Sends the code up with the folder text and the fields' current texts and line index.
  virtual void send(std::int32_t code, const std::string& folder) = 0;

 protected:
  ~Surface() = default;
};

// The window's state: what the last status update said, and whether the user opened the window.
class Model {
 public:
  // A hide (the end of an automatic connect) leaves a window the user opened on the screen.
  void apply(Surface& surface, const Update& update);
  void click(Surface& surface, std::int32_t code);
  // The user asked to see the window (the menu, a second start).
  void open(Surface& surface);

 private:
  bool connected_ = false;
  bool busy_ = false;
  bool opened_ = false;
};

}  // namespace window
