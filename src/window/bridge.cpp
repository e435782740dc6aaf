// The calls down of the shell bridge, carried out with Qt on the main thread.

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>
#include <QTranslator>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#include "window/bridge.h"
#include "window/delegate.h"

namespace {

using Task = std::function<void(window::AssistantDelegate&)>;

// Work for the main thread. While the event loop of assistantRun may run, tasks are posted to the
// delegate, which Qt runs one at a time in posting order; before that (or after it) they wait
// here and are posted, still in order, by the next assistantRun.
std::mutex queueMutex;
window::AssistantDelegate* receiver = nullptr;
std::vector<Task> waiting;

void postLocked(Task task) {
  window::AssistantDelegate* delegate = receiver;
  QMetaObject::invokeMethod(delegate, [delegate, task = std::move(task)] { task(*delegate); }, Qt::QueuedConnection);
}

void queue(Task task) {
  std::lock_guard lock(queueMutex);
  if (receiver == nullptr) {
    waiting.push_back(std::move(task));
  } else {
    postLocked(std::move(task));
  }
}

void attach(window::AssistantDelegate* delegate) {
  std::lock_guard lock(queueMutex);
  receiver = delegate;
  if (receiver == nullptr) return;
  for (Task& task : waiting) postLocked(std::move(task));
  waiting.clear();
}

// Qt's own diagnostics are dropped: the assistant writes nothing but the smoke test's ready line.
void dropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

// One application object for the life of the process; Qt keeps pointers to argc and argv.
QApplication& application() {
  static int argc = 1;
  static char name[] = "orvane-assistant";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qInstallMessageHandler(dropMessage);
    auto* created = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QGuiApplication::setDesktopFileName(QStringLiteral("orvane-assistant"));
    // The icon the package installs, built into the program: no search of the icon themes at start.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/orvane-assistant.svg")));
    // Qt's standard buttons and the folder chooser speak the user's language.
    auto* translator = new QTranslator(created);
    if (translator->load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      QCoreApplication::installTranslator(translator);
    }
    return created;
  }();
  return *app;
}

// Set by assistantWaiting for the update that its caller sends next; the assistant sends one
// update at a time.
std::atomic<bool> nextWaiting{false};

// Set by assistantStartHidden, read by assistantRun; both on the main thread.
bool startHidden = false;

}  // namespace

extern "C" {

void assistantStartHidden(void) { startHidden = true; }

void assistantRun(const char* initialModel, std::int32_t international, std::int32_t smoke) {
  application();
  window::AssistantDelegate delegate(QString::fromUtf8(initialModel), international != 0, smoke != 0);
  attach(&delegate);
  delegate.launch(startHidden);
  QApplication::exec();
  attach(nullptr);
}

void assistantUpdate(const char* text, std::int32_t connected, std::int32_t busy, std::int32_t show,
                     std::int32_t hide, std::int32_t clearToken) {
  window::Update update{
      .text = text,
      .connected = connected != 0,
      .busy = busy != 0,
      .show = show != 0,
      .hide = hide != 0,
      .clearToken = clearToken != 0,
      .waiting = nextWaiting.exchange(false),
  };
  queue([update = std::move(update)](window::AssistantDelegate& delegate) { delegate.update(update); });
}

void assistantWaiting(std::int32_t waiting) { nextWaiting.store(waiting != 0); }

void assistantReport(const char* line, std::int32_t finished) {
  queue([text = QString::fromUtf8(line), finished](window::AssistantDelegate& delegate) {
    delegate.report(text, finished != 0);
  });
}

void assistantModel(const char* model) {
  queue([text = QString::fromUtf8(model)](window::AssistantDelegate& delegate) { delegate.setModel(text); });
}

void assistantConflict(const char* details) {
  queue([text = QString::fromUtf8(details)](window::AssistantDelegate& delegate) { delegate.conflict(text); });
}

void assistantEntryLeft(const char* details) {
  queue([text = QString::fromUtf8(details)](window::AssistantDelegate& delegate) { delegate.entryLeft(text); });
}

void assistantBackupDamaged(const char* details) {
  queue([text = QString::fromUtf8(details)](window::AssistantDelegate& delegate) { delegate.backupDamaged(text); });
}

void assistantShow(void) {
  queue([](window::AssistantDelegate& delegate) { delegate.bringForward(); });
}

void assistantStop(void) {
  queue([](window::AssistantDelegate& delegate) { delegate.stop(); });
}

std::int32_t assistantCanShow(void) {
  // Qt aborts the process when it finds no display; a platform chosen by name is the user's word.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return 1;
  }
  return 0;
}

void assistantAlert(const char* message) {
  application();
  QMessageBox alert;
  alert.setWindowTitle(window::text(window::windowTitle));
  alert.setText(window::text(window::windowTitle));
  // Rich text would turn markup in a system error into formatting; shown as written instead.
  alert.setInformativeText(Qt::convertFromPlainText(QString::fromUtf8(message)));
  alert.exec();
}

std::int32_t assistantAsk(const char* message, const char* action) {
  application();
  QMessageBox alert;
  alert.setWindowTitle(window::text(window::windowTitle));
  alert.setText(window::text(window::windowTitle));
  alert.setInformativeText(Qt::convertFromPlainText(QString::fromUtf8(message)));
  QPushButton* chosen = alert.addButton(QString::fromUtf8(action), QMessageBox::AcceptRole);
  QPushButton* close = alert.addButton(QMessageBox::Close);
  // Only a click on the action takes it: Enter and Escape close.
  alert.setDefaultButton(close);
  alert.setEscapeButton(close);
  alert.exec();
  return alert.clickedButton() == chosen ? 1 : 0;
}

}  // extern "C"

void assistantUsageReport(const std::expected<window::UsageView, std::string>& usage) {
  queue([usage](window::AssistantDelegate& delegate) { delegate.usageReport(usage); });
}

void assistantBalanceReport(const std::optional<std::string>& line) {
  queue([line](window::AssistantDelegate& delegate) { delegate.balanceReport(line); });
}

extern "C" {

#if defined(__SANITIZE_ADDRESS__)
// fontconfig, under Qt's font database, keeps its caches for the life of the process.
const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

}  // extern "C"
