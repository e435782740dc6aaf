// The Qt window driven through the real bridge: assistantRun builds it, the scripts below click
// its widgets and menu items and send updates through assistantUpdate, and this file's
// assistantAction records what reaches the logic.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/changes.h"
#include "common/wording.h"
#include "support/temp_dir.h"
#include "window/bridge.h"
#include "window/delegate.h"
#include "window/model.h"

void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

struct Sent {
  std::int32_t code;
  std::string token;
  std::string model;
  std::string folder;
  std::int32_t line;
  bool operator==(const Sent&) const = default;
};

void PrintTo(const Sent& s, std::ostream* os) {
  *os << "{" << s.code << ", \"" << s.token << "\", \"" << s.model << "\", \"" << s.folder << "\", " << s.line
      << "}";
}

std::vector<Sent> sent;
std::vector<std::int32_t> doctorRuns;  // the turn flag of each requested connection check
std::vector<std::int32_t> usageReads;  // the days of each requested usage read
int usageClosings = 0;                   // how often the usage dialog went away
std::function<void()> script;

}  // namespace

extern "C" void assistantDoctor(std::int32_t turn) { doctorRuns.push_back(turn); }
extern "C" void assistantUsage(std::int32_t days) { usageReads.push_back(days); }
extern "C" void assistantUsageClosed(void) { ++usageClosings; }

extern "C" void assistantAction(std::int32_t code, const char* token, const char* model, const char* folder,
                                std::int32_t lineIndex) {
  sent.push_back({code, token, model, folder, lineIndex});
  // The auto-connect action comes once the window is built: the moment to start the script.
  if (code == window::actionAutoConnect && script) {
    QTimer::singleShot(0, [] {
      auto run = std::exchange(script, nullptr);
      run();
      assistantStop();
    });
  }
}

namespace {

constexpr const char* initialModel = "gpt-5.6-terra";

// Runs the window until `body` has run inside its event loop. A watchdog ends a run whose script
// hangs in a dialog, so the test fails instead of waiting for ever.
void runWindow(std::function<void()> body, std::int32_t international = 0) {
  sent.clear();
  script = std::move(body);
  std::thread watchdog;
  bool done = false;
  std::mutex mutex;
  std::condition_variable finished;
  watchdog = std::thread([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
      ADD_FAILURE() << "the window script did not finish";
      assistantStop();
    }
  });
  assistantRun(initialModel, international, 0);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_one();
  watchdog.join();
}

// Lets the main thread carry out everything queued so far, the freeing of closed dialogs included
// (which the event loop would do once the script returns to it).
void settle() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QWidget* mainWindow() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->findChild<QPushButton*>("connect") != nullptr) return w;
  }
  return nullptr;
}

template <typename W>
W* find(window::Role role) {
  QWidget* w = mainWindow();
  return w == nullptr ? nullptr : w->findChild<W*>(window::text(window::control(role).name));
}

QSystemTrayIcon* tray() { return qApp->findChild<QSystemTrayIcon*>(); }

QAction* menuItem(window::MenuRole role) { return tray()->contextMenu()->actions().at(static_cast<int>(role)); }

bool trayShows(std::string_view title) {
  const QSize size(64, 64);
  return tray()->icon().pixmap(size).toImage() == window::trayIcon(window::text(title)).pixmap(size).toImage();
}

// Clicks a menu item where the user would: in the opened menu, at the item's place.
void clickMenuItem(window::MenuRole role) {
  QMenu* menu = tray()->contextMenu();
  menu->popup(QPoint(10, 10));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menuItem(role)).center());
  menu->hide();
  settle();
}

void update(const char* text, int connected, int busy, int show = 0, int hide = 0, int clear = 0) {
  assistantUpdate(text, connected, busy, show, hide, clear);
  settle();
}

bool onScreen(QWidget* w) { return w->isVisible() && !w->isMinimized(); }

// Runs `answer` on the next modal dialog once it is open, from inside its own event loop.
template <typename Dialog>
void whenModal(std::function<void(Dialog*)> answer) {
  QTimer::singleShot(0, [answer = std::move(answer)] {
    auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) {
      ADD_FAILURE() << "no modal dialog";
      QApplication::activeModalWidget()->close();
      return;
    }
    answer(dialog);
  });
}

class BuiltWindow : public testing::TestWithParam<int> {};

TEST_P(BuiltWindow, MatchesTheLayoutTableAndStartsDisconnected) {
  const int international = GetParam();
  runWindow([international] {
    QWidget* w = mainWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->windowTitle(), "Orvane 连接助手");
    EXPECT_EQ(w->size(), QSize(580, 510));
    EXPECT_EQ(w->minimumSize(), w->maximumSize());
    EXPECT_TRUE(onScreen(w));
    for (const auto& c : window::controls) {
      QWidget* widget = find<QWidget>(c.role);
      ASSERT_NE(widget, nullptr) << c.name;
      const auto f = window::topLeftFrame(c);
      EXPECT_EQ(widget->geometry(), QRect(f.x, f.y, f.width, f.height)) << c.name;
      if (auto* label = qobject_cast<QLabel*>(widget)) {
        EXPECT_EQ(label->text(), window::text(c.text)) << c.name;
      }
      if (auto* button = qobject_cast<QPushButton*>(widget)) {
        EXPECT_EQ(button->text(), window::text(c.text)) << c.name;
      }
    }
    auto* token = find<QLineEdit>(window::Role::token);
    EXPECT_EQ(token->echoMode(), QLineEdit::Password);
    EXPECT_EQ(token->placeholderText(), "粘贴 sk-tst-…；已保存时可留空");
    EXPECT_EQ(find<QLineEdit>(window::Role::model)->text(), initialModel);
    auto* line = find<QComboBox>(window::Role::line);
    ASSERT_EQ(line->count(), 2);
    EXPECT_EQ(line->itemText(0), "中国大陆线路");
    EXPECT_EQ(line->itemText(1), "国际线路");
    EXPECT_EQ(line->currentIndex(), international);
    EXPECT_FALSE(find<QPushButton>(window::Role::launch)->isEnabled());
    EXPECT_TRUE(find<QPushButton>(window::Role::connect)->isEnabled());

    // The window's icon is the installed one built into the program, found without a search of
    // the icon themes.
    QFile icon(QStringLiteral(":/orvane-assistant.svg"));
    ASSERT_TRUE(icon.open(QIODevice::ReadOnly));
    EXPECT_TRUE(icon.readAll().contains("<svg"));
    EXPECT_EQ(QApplication::windowIcon().name(), "");  // a theme's icon is known by its name

    ASSERT_NE(tray(), nullptr);
    EXPECT_TRUE(trayShows("ORV ○"));
    EXPECT_EQ(tray()->toolTip(), "Orvane · 未连接");
    QStringList titles;
    for (QAction* a : tray()->contextMenu()->actions()) titles << a->text();
    EXPECT_EQ(titles, (QStringList{"打开连接助手", "连接", "选择项目并启动 Codex", "打开仪表盘", "断开并退出"}));
    EXPECT_FALSE(menuItem(window::MenuRole::launchMenu)->isEnabled());
    EXPECT_TRUE(menuItem(window::MenuRole::toggle)->isEnabled());
  }, international);
  EXPECT_EQ(sent, (std::vector<Sent>{{0, "", "", "", 0}}));
}

INSTANTIATE_TEST_SUITE_P(Lines, BuiltWindow, testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Mainland" : "International"; });

// The connection check: its button in the free corner of the bottom row, a run at a time, the
// report as it arrives, and the copy.
TEST(Window, DoctorButtonRunsTheCheckOnceAtATimeAndCopiesTheReport) {
  doctorRuns.clear();
  runWindow([] {
    QWidget* w = mainWindow();
    auto* button = w->findChild<QPushButton*>("doctor");
    ASSERT_NE(button, nullptr);
    const auto f = window::topLeftFrame(window::doctorButton);
    EXPECT_EQ(button->geometry(), QRect(f.x, f.y, f.width, f.height));
    EXPECT_EQ(button->text(), "连接体检");

    QTest::mouseClick(button, Qt::LeftButton);
    settle();
    auto* dialog = w->findChild<QDialog*>("doctorDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), "连接体检");
    // Running: nothing starts a second run, and the window stays usable.
    EXPECT_FALSE(button->isEnabled());
    auto* turn = dialog->findChild<QPushButton*>("doctorTurn");
    EXPECT_FALSE(turn->isEnabled());
    EXPECT_TRUE(find<QPushButton>(window::Role::connect)->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
    EXPECT_EQ(doctorRuns, std::vector<std::int32_t>{0});

    assistantReport("✓ Codex CLI — /usr/bin/codex — 无需处理", 0);
    assistantReport("<b>结果</b>：全部通过。", 1);
    settle();
    auto* report = dialog->findChild<QPlainTextEdit*>("doctorReport");
    EXPECT_EQ(report->toPlainText(), "✓ Codex CLI — /usr/bin/codex — 无需处理\n<b>结果</b>：全部通过。");
    EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(turn->isEnabled());
    EXPECT_TRUE(turn->text().contains("额度"));

    QTest::mouseClick(dialog->findChild<QPushButton*>("doctorCopy"), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), report->toPlainText());

    // The real request is a run of its own, with the report cleared first.
    QTest::mouseClick(turn, Qt::LeftButton);
    settle();
    EXPECT_EQ(doctorRuns, (std::vector<std::int32_t>{0, 1}));
    EXPECT_TRUE(report->toPlainText().isEmpty());
    assistantReport("结果：全部通过。", 1);
    settle();
  });
}

// The dialogs are built when first opened and freed when closed, whichever way: what the logic
// sends for a closed one is dropped, and the next opening builds a new one. The connection
// check's button waits for the end of a run whose dialog was closed.
TEST(Window, DialogsAreBuiltWhenOpenedAndFreedWhenClosed) {
  runWindow([] {
    QWidget* w = mainWindow();
    const auto click = [w](const char* name) { QTest::mouseClick(w->findChild<QPushButton*>(name), Qt::LeftButton); };
    const struct {
      const char* name;
      std::function<void()> open;
      std::function<void()> answerLate;
    } dialogs[] = {
        {"doctorDialog", [&] { click("doctor"); }, [] { assistantReport("结果：全部通过。", 1); }},
        {"usageDialog", [&] { click("usage"); },
         [] {
           assistantUsageReport(window::UsageView{});
           assistantBalanceReport("余额：$1.00");
         }},
        // A conflict that comes later opens the dialog again: nothing of it is dropped.
        {"conflictDialog", [] { std::thread([] { assistantConflict("details"); }).join(); }, nullptr},
    };
    const struct {
      const char* name;
      std::function<void(QDialog*)> close;
    } ways[] = {
        {"Escape", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }},
        {"the title bar's close", [](QDialog* d) { d->close(); }},
    };
    for (const auto& d : dialogs) {
      EXPECT_EQ(w->findChild<QDialog*>(d.name), nullptr) << d.name << " built at launch";
      for (const auto& way : ways) {
        SCOPED_TRACE(std::string(d.name) + ", " + way.name);
        d.open();
        settle();
        const QPointer<QDialog> dialog = w->findChild<QDialog*>(d.name);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->isVisible());
        way.close(dialog);
        settle();
        EXPECT_TRUE(dialog.isNull());
        EXPECT_EQ(w->findChild<QDialog*>(d.name), nullptr);
        if (d.answerLate) {
          d.answerLate();
          settle();
          EXPECT_EQ(w->findChild<QDialog*>(d.name), nullptr);  // dropped, nothing rebuilt
        }
      }
    }
    EXPECT_TRUE(w->findChild<QPushButton*>("doctor")->isEnabled());
  });
}

// The usage dialog: its button right of the connection check's, a read asked for on opening,
// and the logic's figures shown as they come, each cell in its column.
TEST(Window, UsageButtonOpensTheDialogAndShowsTheSummary) {
  usageReads.clear();
  runWindow([] {
    QWidget* w = mainWindow();
    auto* button = w->findChild<QPushButton*>("usage");
    ASSERT_NE(button, nullptr);
    const auto f = window::topLeftFrame(window::usageButton);
    EXPECT_EQ(button->geometry(), QRect(f.x, f.y, f.width, f.height));
    EXPECT_EQ(button->text(), "用量");

    QTest::mouseClick(button, Qt::LeftButton);
    settle();
    auto* dialog = w->findChild<QDialog*>("usageDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(usageReads, std::vector<std::int32_t>{30});
    auto* note = dialog->findChild<QLabel*>("usageNote");
    EXPECT_EQ(note->text(), "正在读取用量记录…");

    window::UsageView view;
    view.periods = {window::UsageRow{"今天", "3", "9999", "1.2万", "0%", "1"},
                    window::UsageRow{"近 7 天", "40", "12.3万", "2万", "50%", "1"},
                    window::UsageRow{"近 30 天", "1.2万", "3.4亿", "5", "0%", "1"}};
    view.models = {{"gpt-5-codex", "7", "1.5万", "100", "20%", "1"}, {"o3", "1", "2", "3", "4%", "5"}};
    view.daily = {{"2025-05-01", 5, 6}};
    view.notes = {"另有 2 条记录未能保存。"};
    assistantUsageReport(view);
    settle();
    const auto shown = [](QTableWidget* t) {
      std::vector<window::UsageRow> rows(static_cast<std::size_t>(t->rowCount()));
      for (int r = 0; r < t->rowCount(); ++r) {
        for (int c = 0; c < t->columnCount(); ++c) rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = t->item(r, c)->text().toStdString();
      }
      return rows;
    };
    auto* periods = dialog->findChild<QTableWidget*>("usagePeriods");
    EXPECT_EQ(shown(periods), std::vector<window::UsageRow>(view.periods.begin(), view.periods.end()));
    auto* models = dialog->findChild<QTableWidget*>("usageModels");
    EXPECT_EQ(shown(models), view.models);
    EXPECT_EQ(note->text(), "只记录次数、tokens 与时间，不保存任何对话内容。\n另有 2 条记录未能保存。");

    // Fewer rows the next time: none of the last figures stay behind.
    view.models = {{"暂无记录"}};
    view.notes.clear();
    assistantUsageReport(view);
    settle();
    EXPECT_EQ(shown(models), view.models);
    EXPECT_EQ(note->text(), "只记录次数、tokens 与时间，不保存任何对话内容。");

    // A summary that could not be read says why, in place of the figures.
    assistantUsageReport(std::unexpected(std::string("用量记录暂时无法读取，请稍后再试。")));
    settle();
    EXPECT_EQ(note->text(), "用量记录暂时无法读取，请稍后再试。");
  });
}

// The balance comes apart from the summary, shows above it only when the line offered one (or
// refused the token), goes while the dialog asks again, and closing the dialog gives the ask up.
TEST(Window, UsageDialogShowsTheBalanceTheLineOffers) {
  runWindow([] {
    QWidget* w = mainWindow();
    QTest::mouseClick(w->findChild<QPushButton*>("usage"), Qt::LeftButton);
    settle();
    auto* dialog = w->findChild<QDialog*>("usageDialog");
    ASSERT_NE(dialog, nullptr);
    auto* balance = dialog->findChild<QLabel*>("usageBalance");
    ASSERT_NE(balance, nullptr);
    EXPECT_FALSE(balance->isVisible());

    assistantBalanceReport("余额：$12.34（额度 $50.00，已用 $37.66）");
    settle();
    EXPECT_TRUE(balance->isVisible());
    EXPECT_EQ(balance->text(), "余额：$12.34（额度 $50.00，已用 $37.66）");
    EXPECT_EQ(dialog->findChild<QLabel*>("usageNote")->text(), "正在读取用量记录…");  // the summary is its own

    // Asked again: the old figure goes until the line answers; a line without the routes shows nothing.
    QTest::mouseClick(dialog->findChild<QPushButton*>("usageRefresh"), Qt::LeftButton);
    assistantUsageReport(window::UsageView{});
    settle();
    QTest::mouseClick(dialog->findChild<QPushButton*>("usageRefresh"), Qt::LeftButton);
    settle();
    EXPECT_FALSE(balance->isVisible());
    assistantBalanceReport(std::nullopt);
    settle();
    EXPECT_FALSE(balance->isVisible());

    assistantBalanceReport("余额：Token 已失效，请在仪表盘创建 Token 后重新连接。");
    settle();
    EXPECT_TRUE(balance->isVisible());
    EXPECT_EQ(balance->text(), "余额：Token 已失效，请在仪表盘创建 Token 后重新连接。");

    const int closings = usageClosings;
    const QPointer<QDialog> closing = dialog;
    QTest::keyClick(dialog, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(closing.isNull());  // closed is freed
    EXPECT_EQ(usageClosings, closings + 1);
  });
}

TEST(Window, ConnectedLookAndClearedToken) {
  runWindow([] {
    auto* token = find<QLineEdit>(window::Role::token);
    QTest::keyClicks(token, "sk-tst-secret");
    update("已连接。选择项目并启动 Codex；已有会话请重启。", 1, 0, 0, 0, 1);
    EXPECT_EQ(find<QLabel>(window::Role::status)->text(), "已连接。选择项目并启动 Codex；已有会话请重启。");
    EXPECT_EQ(token->text(), "");
    EXPECT_EQ(find<QPushButton>(window::Role::connect)->text(), "断开连接");
    EXPECT_EQ(menuItem(window::MenuRole::toggle)->text(), "断开连接");
    EXPECT_TRUE(trayShows("ORV ●"));
    EXPECT_EQ(tray()->toolTip(), "Orvane · 已连接");
    EXPECT_FALSE(token->isEnabled());
    EXPECT_FALSE(find<QLineEdit>(window::Role::model)->isEnabled());
    EXPECT_FALSE(find<QComboBox>(window::Role::line)->isEnabled());
    EXPECT_TRUE(find<QPushButton>(window::Role::launch)->isEnabled());
    EXPECT_TRUE(menuItem(window::MenuRole::launchMenu)->isEnabled());

    // The latest update alone decides the look.
    update("已断开，点击连接可继续使用。", 0, 0);
    EXPECT_EQ(find<QPushButton>(window::Role::connect)->text(), "连接并启用");
    EXPECT_EQ(menuItem(window::MenuRole::toggle)->text(), "连接");
    EXPECT_TRUE(trayShows("ORV ○"));
    EXPECT_EQ(tray()->toolTip(), "Orvane · 未连接");
    EXPECT_TRUE(token->isEnabled());
    EXPECT_FALSE(find<QPushButton>(window::Role::launch)->isEnabled());
    EXPECT_EQ(tray()->contextMenu()->actions().size(), 5);
  });
}

TEST(Window, StatusTextIsShownAsWrittenNotAsMarkup) {
  runWindow([] {
    update("<b>/tmp/a&b</b>", 0, 0);
    auto* status = find<QLabel>(window::Role::status);
    EXPECT_EQ(status->text(), "<b>/tmp/a&b</b>");
    EXPECT_EQ(status->textFormat(), Qt::PlainText);
  });
}

TEST(Window, BusyDisablesActionsAndIgnoresClicksButShowAndQuit) {
  runWindow([] {
    update("正在处理…", 1, 1);
    for (auto role : {window::Role::tokenPage, window::Role::connect, window::Role::launch, window::Role::install,
                      window::Role::restore}) {
      EXPECT_FALSE(find<QPushButton>(role)->isEnabled()) << window::control(role).name;
    }
    EXPECT_TRUE(find<QPushButton>(window::Role::quit)->isEnabled());
    EXPECT_FALSE(menuItem(window::MenuRole::toggle)->isEnabled());
    EXPECT_FALSE(menuItem(window::MenuRole::launchMenu)->isEnabled());
    EXPECT_TRUE(menuItem(window::MenuRole::showWindow)->isEnabled());
    EXPECT_TRUE(menuItem(window::MenuRole::quit)->isEnabled());
    EXPECT_TRUE(menuItem(window::MenuRole::dashboard)->isEnabled());

    sent.clear();
    QTest::mouseClick(find<QPushButton>(window::Role::connect), Qt::LeftButton);
    clickMenuItem(window::MenuRole::dashboard);
    menuItem(window::MenuRole::toggle)->trigger();
    EXPECT_EQ(sent, std::vector<Sent>{});

    mainWindow()->close();
    clickMenuItem(window::MenuRole::showWindow);
    EXPECT_TRUE(onScreen(mainWindow()));
    EXPECT_EQ(sent, std::vector<Sent>{});

    QTest::mouseClick(find<QPushButton>(window::Role::quit), Qt::LeftButton);
    clickMenuItem(window::MenuRole::quit);
    EXPECT_EQ(sent, (std::vector<Sent>{{9, "", initialModel, "", 0}, {9, "", initialModel, "", 0}}));
  });
}

TEST(Window, ClicksSendTheFieldsAsTheyStand) {
  runWindow([] {
    QTest::keyClicks(find<QLineEdit>(window::Role::token), "sk-tst-abc");
    auto* model = find<QLineEdit>(window::Role::model);
    model->selectAll();
    QTest::keyClicks(model, "gpt-5-mini");
    find<QComboBox>(window::Role::line)->setCurrentIndex(1);
    sent.clear();
    QTest::mouseClick(find<QPushButton>(window::Role::connect), Qt::LeftButton);
    QTest::mouseClick(find<QPushButton>(window::Role::tokenPage), Qt::LeftButton);
    clickMenuItem(window::MenuRole::dashboard);
    EXPECT_EQ(sent, (std::vector<Sent>{{1, "sk-tst-abc", "gpt-5-mini", "", 1},
                                       {5, "sk-tst-abc", "gpt-5-mini", "", 1},
                                       {6, "sk-tst-abc", "gpt-5-mini", "", 1}}));
  });
}

// Off the screen means hidden where a tray can bring the window back, and minimised where there is
// no tray, since a hidden window could then never be reached again.
void expectPutAway(QWidget* w) {
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    EXPECT_FALSE(w->isVisible());
  } else {
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->isMinimized());
  }
}

// The window that opened at launch goes away when the automatic connect ends; one the user opened
// stays.
TEST(Window, ClosingPutsAwayAndTheMenuOrAnUpdateBringsItBack) {
  runWindow([] {
    QWidget* w = mainWindow();
    sent.clear();
    update("已连接。选择项目并启动 Codex；已有会话请重启。", 1, 0, 0, 1, 1);
    expectPutAway(w);
    update("请先连接，再启动 Codex。", 0, 0, 1, 0, 0);
    EXPECT_TRUE(onScreen(w));

    EXPECT_FALSE(w->close());
    settle();
    expectPutAway(w);
    EXPECT_NE(tray(), nullptr);
    clickMenuItem(window::MenuRole::showWindow);
    EXPECT_TRUE(onScreen(w));
    update("已连接。选择项目并启动 Codex；已有会话请重启。", 1, 0, 0, 1, 1);
    EXPECT_TRUE(onScreen(w)) << "the user opened it";
    EXPECT_EQ(sent, std::vector<Sent>{}) << "closing and showing send nothing up";
  });
}

TEST(Window, ClickOnTheTrayIconOpensItsMenu) {
  runWindow([] {
    QMenu* menu = tray()->contextMenu();
    EXPECT_FALSE(menu->isVisible());
    emit tray()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(menu));
    menu->hide();
  });
}

TEST(Window, CtrlQSendsQuit) {
  runWindow([] {
    sent.clear();
    // Through the window system, where Qt matches shortcuts, once the window has the focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(mainWindow()));
    QTest::keyClick(mainWindow()->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
    settle();
    EXPECT_EQ(sent, (std::vector<Sent>{{9, "", initialModel, "", 0}}));
  });
}

TEST(Window, SystemQuitRequestIsRefusedAndSendsQuit) {
  runWindow([] {
    sent.clear();
    QEvent quit(QEvent::Quit);
    QCoreApplication::sendEvent(qApp, &quit);
    settle();
    EXPECT_TRUE(onScreen(mainWindow()));
    EXPECT_EQ(sent, (std::vector<Sent>{{9, "", "", "", 0}}));
  });
}

TEST(Window, LaunchSendsTheChosenFolderAndNothingWhenCancelled) {
  support::TempDir dir;
  const std::string folder = dir.path();
  runWindow([folder] {
    update("已连接。选择项目并启动 Codex；已有会话请重启。", 1, 0);
    sent.clear();
    whenModal<QFileDialog>([](QFileDialog* d) { d->reject(); });
    QTest::mouseClick(find<QPushButton>(window::Role::launch), Qt::LeftButton);
    EXPECT_EQ(sent, std::vector<Sent>{});

    whenModal<QFileDialog>([folder](QFileDialog* d) {
      EXPECT_EQ(d->fileMode(), QFileDialog::Directory);
      d->setDirectory(QString::fromStdString(folder));
      static_cast<QDialog*>(d)->accept();
    });
    QTest::mouseClick(find<QPushButton>(window::Role::launch), Qt::LeftButton);
    EXPECT_EQ(sent, (std::vector<Sent>{{3, "", initialModel, folder, 0}}));
  });
}

TEST(Window, RestoreAsksFirstEscapeCancelsEnterRestores) {
  runWindow([] {
    QTest::keyClicks(find<QLineEdit>(window::Role::token), "sk-tst-x");
    sent.clear();
    whenModal<QMessageBox>([](QMessageBox* box) {
      EXPECT_EQ(box->text(), "恢复原配置");
      EXPECT_EQ(box->informativeText(), "当前回复会中断，恢复后请重启 Codex。");
      QStringList buttons;
      for (QAbstractButton* b : box->buttons()) buttons << b->text();
      EXPECT_EQ(buttons, (QStringList{"恢复", "取消"}));
      QTest::keyClick(box, Qt::Key_Escape);
    });
    QTest::mouseClick(find<QPushButton>(window::Role::restore), Qt::LeftButton);
    EXPECT_EQ(sent, std::vector<Sent>{});

    whenModal<QMessageBox>([](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); });
    QTest::mouseClick(find<QPushButton>(window::Role::restore), Qt::LeftButton);
    EXPECT_EQ(sent, (std::vector<Sent>{{4, "sk-tst-x", initialModel, "", 0}}));
  });
}

// The change as the shell hands it over: the provider switched, a profile nobody set, the file in
// the state given.
std::string switchedProvider(common::ConfigChanges::File file) {
  using Kind = common::Shown::Kind;
  const auto value = [](const char* text) { return common::Shown{Kind::value, text}; };
  const common::Shown unset, ours{Kind::ourEntry, {}};
  const bool readable = file == common::ConfigChanges::File::present;
  return common::EncodeConflict(
      {{file, 0, 0,
        {{"model_provider", unset, value("'orvane_assistant'"), readable ? value("'x'") : unset, readable},
         {"model", value("'o3'"), value("'gpt-5.6-terra'"), readable ? value("'gpt-5.6-terra'") : unset, false},
         {"profile", unset, unset, unset, false},
         {"[model_providers.orvane_assistant]", unset, ours, readable ? ours : unset, false}}},
       "/kept"});
}

// The dialog's table: a row for each setting ever set, its three values in words, and the value
// another program changed marked in bold on a tint and in its text; the file's state above it.
TEST(Window, TheConflictDialogShowsTheChangesAsATable) {
  namespace words = common::wording;
  using window::text;
  using File = common::ConfigChanges::File;
  const std::string changed = "'x'" + std::string(words::changedMark);
  struct Case {
    const char* name;
    File file;
    std::string state;
    std::vector<QStringList> rows;
    int changedRow;  // -1: none
  };
  const Case cases[] = {
      {"provider switched", File::present, "",
       {{"model_provider", text(words::notSet), "'orvane_assistant'", text(changed)},
        {"model", "'o3'", "'gpt-5.6-terra'", "'gpt-5.6-terra'"},
        {"[model_providers.orvane_assistant]", text(words::notSet), text(words::ourEntry), text(words::ourEntry)}},
       0},
      {"file deleted", File::deleted, std::string(words::deleted),
       {{"model_provider", text(words::notSet), "'orvane_assistant'", text(words::fileMissing)},
        {"model", "'o3'", "'gpt-5.6-terra'", text(words::fileMissing)},
        {"[model_providers.orvane_assistant]", text(words::notSet), text(words::ourEntry), text(words::fileMissing)}},
       -1},
  };
  runWindow([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::thread([&] { assistantConflict(switchedProvider(c.file).c_str()); }).join();
      settle();
      auto* dialog = mainWindow()->findChild<QDialog*>("conflictDialog");
      ASSERT_NE(dialog, nullptr);
      EXPECT_TRUE(dialog->isVisible());
      auto* state = dialog->findChild<QLabel*>("conflictState");
      EXPECT_EQ(state->isVisible(), !c.state.empty());
      if (!c.state.empty()) {
        EXPECT_EQ(state->text(), text(c.state));
      }
      EXPECT_EQ(dialog->findChild<QLabel*>("conflictDetails")->text(), text(words::keptBeforeResolving("/kept")));
      auto* table = dialog->findChild<QTableWidget*>("conflictTable");
      ASSERT_NE(table, nullptr);
      EXPECT_TRUE(table->isVisible());
      QStringList heads;
      for (int column = 0; column < table->columnCount(); ++column) heads << table->horizontalHeaderItem(column)->text();
      EXPECT_EQ(heads, (QStringList{text(words::settingHead), text(words::originalHead), text(words::appliedHead),
                                    text(words::nowHead)}));
      std::vector<QStringList> rows;
      for (int row = 0; row < table->rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < table->columnCount(); ++column) {
          const QTableWidgetItem* item = table->item(row, column);
          cells << item->text();
          const bool marked = row == c.changedRow && column == 3;
          EXPECT_EQ(item->font().bold(), marked) << row << "," << column;
          EXPECT_EQ(item->background().style() != Qt::NoBrush, marked) << row << "," << column;
        }
        rows.push_back(cells);
      }
      EXPECT_EQ(rows, c.rows);
    }
    // The other variant, the entry a resolution kept: its sentence, no table, its one way.
    std::thread([] { assistantEntryLeft("the entry"); }).join();
    settle();
    auto* dialog = mainWindow()->findChild<QDialog*>("conflictDialog");
    EXPECT_EQ(dialog->findChild<QLabel*>("conflictDetails")->text(), "the entry");
    EXPECT_FALSE(dialog->findChild<QTableWidget*>("conflictTable")->isVisible());
    EXPECT_FALSE(dialog->findChild<QLabel*>("conflictState")->isVisible());
    EXPECT_TRUE(dialog->findChild<QPushButton*>("entryReplace")->isVisible());
    EXPECT_FALSE(dialog->findChild<QPushButton*>("conflictKeep")->isVisible());
    dialog->hide();
  });
}

// Another program's change: each way out asks first, and only its confirmation sends the code;
// closing the dialog sends nothing.
TEST(Window, TheConflictDialogSendsAWayOutOnlyOnceConfirmed) {
  runWindow([] {
    sent.clear();
    std::thread([] { assistantConflict(switchedProvider(common::ConfigChanges::File::present).c_str()); }).join();
    settle();
    QPointer<QDialog> dialog = mainWindow()->findChild<QDialog*>("conflictDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    auto* keep = dialog->findChild<QPushButton*>("conflictKeep");
    auto* original = dialog->findChild<QPushButton*>("conflictOriginal");
    ASSERT_NE(keep, nullptr);
    ASSERT_NE(original, nullptr);

    // Enter on the question is "取消": a way out is never taken by a stray key.
    whenModal<QMessageBox>([](QMessageBox* box) {
      EXPECT_EQ(box->text(), "保留其他程序的设置");
      QTest::keyClick(box, Qt::Key_Return);
    });
    QTest::mouseClick(keep, Qt::LeftButton);
    EXPECT_EQ(sent, std::vector<Sent>{});
    EXPECT_TRUE(dialog->isVisible());

    whenModal<QMessageBox>([](QMessageBox* box) {
      for (QAbstractButton* b : box->buttons()) {
        if (b->text() == "确定") b->click();
      }
    });
    QTest::mouseClick(original, Qt::LeftButton);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, window::actionOriginal);
    EXPECT_FALSE(dialog->isVisible());

    // Closed, it is freed; the next conflict shows a new one.
    sent.clear();
    std::thread([] { assistantConflict("again"); }).join();
    settle();
    EXPECT_TRUE(dialog.isNull());
    dialog = mainWindow()->findChild<QDialog*>("conflictDialog");
    ASSERT_NE(dialog, nullptr);
    keep = dialog->findChild<QPushButton*>("conflictKeep");
    whenModal<QMessageBox>([](QMessageBox* box) {
      for (QAbstractButton* b : box->buttons()) {
        if (b->text() == "确定") b->click();
      }
    });
    QTest::mouseClick(keep, Qt::LeftButton);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, window::actionKeepChanges);

    std::thread([] { assistantConflict("once more"); }).join();
    settle();
    dialog = mainWindow()->findChild<QDialog*>("conflictDialog");
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QPushButton*>("conflictLater"), Qt::LeftButton);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(sent.size(), 1u);
  });
}

// A damaged backup: the alert's button sets it aside; "暂不处理" sends nothing.
TEST(Window, TheDamagedBackupsAlertSetsItAsideOnlyWhenPressed) {
  runWindow([] {
    for (const bool press : {false, true}) {
      sent.clear();
      std::thread([] { assistantBackupDamaged("details"); }).join();
      settle();
      auto* box = mainWindow()->findChild<QMessageBox*>("backupDamaged");
      ASSERT_NE(box, nullptr);
      EXPECT_TRUE(box->isVisible());
      EXPECT_EQ(box->informativeText(), "details");
      if (press) {
        QTest::mouseClick(box->findChild<QPushButton*>("setAsideBackup"), Qt::LeftButton);
      } else {
        box->reject();
      }
      settle();
      const std::vector<Sent> pressed{{window::actionSetAsideBackup, "", initialModel, "", 0}};
      EXPECT_EQ(sent, press ? pressed : std::vector<Sent>{});
    }
  });
}

TEST(Bridge, UpdatesQueuedEarlyOrFromManyThreadsApplyInCallOrder) {
  // Sent before the window exists: kept and applied once it is built.
  assistantUpdate("before the window", 1, 0, 0, 0, 0);
  runWindow([] {
    settle();
    EXPECT_EQ(find<QLabel>(window::Role::status)->text(), "before the window");
    EXPECT_EQ(tray()->toolTip(), "Orvane · 已连接");
    for (int i = 0; i < 20; ++i) {
      const std::string text = "update " + std::to_string(i);
      std::thread([&text, i] { assistantUpdate(text.c_str(), i % 2, 0, 0, 0, 0); }).join();
    }
    settle();
    EXPECT_EQ(find<QLabel>(window::Role::status)->text(), "update 19");
    EXPECT_EQ(tray()->toolTip(), "Orvane · 已连接");
  });
}

// A model picked in Codex reaches the model field from the logic's thread; the field is what the
// next connect sends.
TEST(Bridge, TheModelFieldFollowsAModelPickedInCodex) {
  runWindow([] {
    settle();
    std::thread([] { assistantModel("gpt-7-codex"); }).join();
    settle();
    EXPECT_EQ(find<QLineEdit>(window::Role::model)->text(), "gpt-7-codex");
  });
}

TEST(Bridge, StopFromAnotherThreadEndsTheRun) {
  sent.clear();
  script = [] { std::thread([] { assistantStop(); }).detach(); };
  assistantRun(initialModel, 0, 0);
  EXPECT_EQ(sent.size(), 1u);
}

TEST(Bridge, AlertShowsTheTitleAndTheMessageAsWritten) {
  // The alert's own loop delivers this once the application exists.
  QObject receiver;
  bool seen = false;
  QMetaObject::invokeMethod(
      &receiver,
      [&seen] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seen = true;
        EXPECT_EQ(box->text(), "Orvane 连接助手");
        EXPECT_NE(box->informativeText().indexOf("&lt;b&gt;连接助手已经运行"), -1);
        EXPECT_EQ(box->buttons().size(), 1);
        box->accept();
      },
      Qt::QueuedConnection);
  assistantAlert("<b>连接助手已经运行，请使用菜单栏图标。");
  EXPECT_TRUE(seen);
}

// The start-up alert with a way forward: Enter closes it without taking it; the button takes it.
TEST(Bridge, AskTakesItsActionOnlyFromItsButton) {
  QObject receiver;
  for (const bool press : {false, true}) {
    QMetaObject::invokeMethod(
        &receiver,
        [press] {
          auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
          ASSERT_NE(box, nullptr);
          EXPECT_EQ(box->buttons().size(), 2);
          if (!press) {
            QTest::keyClick(box, Qt::Key_Return);
            return;
          }
          for (QAbstractButton* b : box->buttons()) {
            if (b->text() == "另存并恢复默认") b->click();
          }
        },
        Qt::QueuedConnection);
    EXPECT_EQ(assistantAsk("设置文件需要修复。", "另存并恢复默认"), press ? 1 : 0);
  }
}

}  // namespace
