/*
 * Drives the window's rules without any real window. A Model gets updates and clicks, and a
 * scripted surface logs the resulting calls as strings, so a test compares a whole sequence and a
 * missing, extra or reordered call fails it. The look is checked as a function of two flags alone,
 * and the layout as plain arithmetic on frames.
 */
#include "window/model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using window::Look;
using window::Model;
using window::Update;

// The name becomes part of the generated test's name, so it must be unique among the rows and hold
// only letters and digits, with no spaces or dashes.
struct LookRow {
  const char* name;
  bool connected;
  bool busy;
  // The rows fill this by position, four flags and then four texts, so reordering the members of
  // Look silently changes what a row means.
  Look look;
};

// GoogleTest finds this through the argument's namespace and prints the row by its name rather
// than as raw bytes.
void PrintTo(const LookRow& row, std::ostream* os) { *os << row.name; }

class LookRules : public testing::TestWithParam<LookRow> {};

TEST_P(LookRules, TitlesAndEnabledStatesFollowConnectedAndBusy) {
  const LookRow& row = GetParam();
  EXPECT_EQ(window::lookFor(row.connected, row.busy), row.look);
}

// Busy turns all four flags off whatever the connection, while the texts follow connected alone:
// BusyConnected keeps "断开连接" and "ORV ●".
INSTANTIATE_TEST_SUITE_P(
    AllFourPairs, LookRules,
    testing::Values(
        LookRow{"IdleDisconnected", false, false,
                {true, false, true, true, "连接并启用", "连接", "ORV ○", "Orvane · 未连接"}},
        LookRow{"IdleConnected", true, false,
                {true, true, true, false, "断开连接", "断开连接", "ORV ●", "Orvane · 已连接"}},
        LookRow{"BusyDisconnected", false, true,
                {false, false, false, false, "连接并启用", "连接", "ORV ○", "Orvane · 未连接"}},
        LookRow{"BusyConnected", true, true,
                {false, false, false, false, "断开连接", "断开连接", "ORV ●", "Orvane · 已连接"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Records the primitives in the order the rules call them and answers the dialogs as scripted.
class ScriptedSurface final : public window::Surface {
 public:
  // Empty stands for a cancelled chooser.
  std::optional<std::string> folder;
  bool confirm = false;
  std::vector<std::string> calls;
  std::string tooltip;  // the tray's, as the last look left it

  void setStatus(const std::string& text) override { calls.push_back("status " + text); }
  // Only the tray title is logged, enough to tell connected from disconnected. The tooltip is kept
  // apart because it also depends on waiting, and logging it would tie every sequence to that
  // text.
  void applyLook(const Look& look) override {
    calls.push_back("look " + std::string(look.trayTitle));
    tooltip = look.trayTooltip;
  }
  void clearToken() override { calls.push_back("clear"); }
  void show() override { calls.push_back("show"); }
  void hide() override { calls.push_back("hide"); }
  std::optional<std::string> chooseFolder() override {
    calls.push_back("choose");
    return folder;
  }
  bool confirmRestore() override {
    calls.push_back("confirm");
    return confirm;
  }
  // The brackets make an empty path visible: code 1 without a folder logs "send 1 []".
  void send(std::int32_t code, const std::string& path) override {
    calls.push_back("send " + std::to_string(code) + " [" + path + "]");
  }
};

TEST(UpdateRules, ApplyTextLookClearShowHideInThatOrder) {
  ScriptedSurface surface;
  Model model;
  // With every action flag set, the order can only come from apply. A show asked for by an update
  // does not count as the user opening the window, so hide still follows it.
  model.apply(surface, Update{"已连接。", true, false, true, true, true});
  EXPECT_EQ(surface.calls,
            (std::vector<std::string>{"status 已连接。", "look ORV ●", "clear", "show", "hide"}));
}

TEST(UpdateRules, OnlyTheFlagsThatAreSetAct) {
  ScriptedSurface surface;
  Model model;
  // Status and look are applied on every update, even when no action flag is set.
  model.apply(surface, Update{"正在处理…", false, true, false, false, false});
  EXPECT_EQ(surface.calls, (std::vector<std::string>{"status 正在处理…", "look ORV ○"}));
}

// While an automatic connect waits for the network the tray's tooltip says so; the next update,
// sent once it no longer waits, takes that back.
TEST(UpdateRules, TheTooltipSaysSoWhileTheConnectWaitsForTheNetwork) {
  ScriptedSurface surface;
  Model model;
  model.apply(surface, Update{.text = "网络暂时不通", .waiting = true});
  EXPECT_EQ(surface.tooltip, "Orvane · 等待网络");
  // Leaving waiting out makes it false, so the tooltip must come from this update alone and not
  // from the one before.
  model.apply(surface, Update{.text = "已连接。", .connected = true, .hide = true});
  EXPECT_EQ(surface.tooltip, "Orvane · 已连接");
}

// The end of an automatic connect sends the window away, unless the user opened it meanwhile
// (the menu, a second start): the user's word wins over automatic work.
TEST(UpdateRules, AWindowTheUserOpenedStaysWhenAnAutomaticConnectEnds) {
  const Update connected{.text = "已连接。", .connected = true, .hide = true};
  ScriptedSurface nobody;
  Model untouched;
  untouched.apply(nobody, connected);
  EXPECT_EQ(nobody.calls.back(), "hide");

  // Each way of opening needs a fresh Model, since the model remembers that the user opened the
  // window. The log is not cleared here, so "show" comes first and the absence of "hide" at the
  // end is the point.
  for (const bool byMenu : {true, false}) {
    SCOPED_TRACE(byMenu ? "the menu" : "a second start");
    ScriptedSurface surface;
    Model model;
    if (byMenu) {
      model.click(surface, 7);  // the menu's "打开连接助手"
    } else {
      model.open(surface);
    }
    model.apply(surface, connected);
    EXPECT_EQ(surface.calls, (std::vector<std::string>{"show", "status 已连接。", "look ORV ●"}));
  }
}

// One click with the dialogs' answers prepared; an empty list of calls means the click is ignored.
struct ClickRow {
  const char* name;
  bool busy;
  std::int32_t code;
  std::optional<std::string> folder;  // the chooser's answer
  bool confirm;                       // the confirmation's answer
  std::vector<std::string> calls;
};

void PrintTo(const ClickRow& row, std::ostream* os) { *os << row.name; }

class ClickRules : public testing::TestWithParam<ClickRow> {};

TEST_P(ClickRules, ClickBecomesTheRightActionOrNone) {
  const ClickRow& row = GetParam();
  ScriptedSurface surface;
  surface.folder = row.folder;
  surface.confirm = row.confirm;
  Model model;
  // Puts the model in its connected state, busy or not. The status and look this logs are cleared
  // next, so that only the click's own calls are compared.
  model.apply(surface, Update{"", true, row.busy, false, false, false});
  surface.calls.clear();
  model.click(surface, row.code);
  EXPECT_EQ(surface.calls, row.calls);
}

using Calls = std::vector<std::string>;

// The busy launch and restore rows have a folder and a yes ready, so their empty lists show that
// the dialog is not even opened. A cancelled launch still leaves the window shown, because "show"
// comes before "choose".
INSTANTIATE_TEST_SUITE_P(
    Codes, ClickRules,
    testing::Values(
        ClickRow{"ConnectSends", false, 1, std::nullopt, false, Calls{"send 1 []"}},
        ClickRow{"ShowWindowNeverSendsUp", false, 7, std::nullopt, false, Calls{"show"}},
        ClickRow{"LaunchShowsThenSendsTheChosenFolder", false, 3, "/home/u/项目", false,
                 Calls{"show", "choose", "send 3 [/home/u/项目]"}},
        ClickRow{"LaunchCancelledSendsNothing", false, 3, std::nullopt, false, Calls{"show", "choose"}},
        ClickRow{"RestoreConfirmedSends", false, 4, std::nullopt, true, Calls{"confirm", "send 4 []"}},
        ClickRow{"RestoreCancelledSendsNothing", false, 4, std::nullopt, false, Calls{"confirm"}},
        ClickRow{"QuitSends", false, 9, std::nullopt, false, Calls{"send 9 []"}},
        ClickRow{"BusyIgnoresConnect", true, 1, std::nullopt, false, Calls{}},
        ClickRow{"BusyIgnoresInstall", true, 2, std::nullopt, false, Calls{}},
        ClickRow{"BusyIgnoresLaunchWithoutChooser", true, 3, "/tmp", false, Calls{}},
        ClickRow{"BusyIgnoresRestoreWithoutConfirmation", true, 4, std::nullopt, true, Calls{}},
        ClickRow{"BusyIgnoresTokenPage", true, 5, std::nullopt, false, Calls{}},
        ClickRow{"BusyIgnoresDashboard", true, 6, std::nullopt, false, Calls{}},
        ClickRow{"BusyStillShowsWindow", true, 7, std::nullopt, false, Calls{"show"}},
        ClickRow{"BusyStillQuits", true, 9, std::nullopt, false, Calls{"send 9 []"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Layout, EveryControlLiesInsideTheWindowAndNoneOverlap) {
  // The table's controls and the buttons beyond it.
  std::vector<std::pair<std::string_view, window::Frame>> placed;
  for (const auto& c : window::controls) placed.emplace_back(c.name, window::topLeftFrame(c));
  // These two are not in the controls table, so another button kept outside it must be added here
  // to be checked.
  placed.emplace_back(window::doctorButton.name, window::topLeftFrame(window::doctorButton));
  placed.emplace_back(window::usageButton.name, window::topLeftFrame(window::usageButton));
  for (const auto& [name, fa] : placed) {
    EXPECT_GE(fa.x, 0) << name;
    EXPECT_GE(fa.y, 0) << name;
    EXPECT_LE(fa.x + fa.width, window::windowWidth) << name;
    EXPECT_LE(fa.y + fa.height, window::windowHeight) << name;
    for (const auto& [other, fb] : placed) {
      // A control is recognised by its name, so two placed under the same name would not be
      // compared with each other.
      if (name == other) continue;
      // Two frames are apart when, on either axis, one ends at or before the other's start.
      // Touching edges pass: one spanning 0 to 100 may sit beside one starting at 100.
      const bool apart = fa.x + fa.width <= fb.x || fb.x + fb.width <= fa.x || fa.y + fa.height <= fb.y ||
                         fb.y + fb.height <= fa.y;
      EXPECT_TRUE(apart) << name << " overlaps " << other;
    }
  }
}

// Turning the axis over has to take off the control's height as well as its y. In a window 510
// high, quit with top 466 and height 34 ends at 500, which leaves 10 below it.
TEST(Layout, OriginMovesFromBottomLeftToTopLeft) {
  using window::Frame;
  using window::Role;
  EXPECT_EQ(window::topLeftFrame(window::control(Role::heading)), (Frame{26, 25, 528, 30}));
  EXPECT_EQ(window::topLeftFrame(window::control(Role::status)), (Frame{26, 329, 528, 50}));
  EXPECT_EQ(window::topLeftFrame(window::control(Role::quit)), (Frame{380, 466, 174, 34}));
}

// Quit stays enabled during work, in step with the click rules, where code 9 is still sent while
// busy. The comparison includes order, so moving a control within the table fails here.
TEST(Layout, BusyButtonsAreAllButQuitInCreationOrder) {
  std::vector<std::string_view> names;
  for (const auto& c : window::controls) {
    if (window::followsBusy(c)) names.push_back(c.name);
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"tokenPage", "connect", "launch", "install", "restore"}));
}

TEST(Layout, PlaceholderWrapsTheTokenPrefix) {
  EXPECT_EQ(window::tokenPlaceholder("sk-orv-"), "粘贴 sk-orv-…；已保存时可留空");
}

}  // namespace
