/*
 * Builds the main window, tray icon and menu from tables of controls and menu items, and passes
 * the user's clicks on as action codes. launch has to run before the other calls, because it fills
 * the arrays through which they find widgets and menu items by role. After that, status, look and
 * reports come in from the logic, while send reads the fields afresh for each action it passes on.
 * Closing the window merely takes it off the screen; a quit request is handed to the logic, and
 * stop ends the event loop.
 */
#include "window/delegate.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QFileDialog>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "common/settings.h"
#include "window/bridge.h"

namespace window {

// The length is passed along because a string_view need not end in a NUL.
QString text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

QIcon trayIcon(const QString& title) {
  constexpr int side = 64;
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x1f, 0x29, 0x37));
  painter.drawRoundedRect(QRectF(0, 0, side, side), 12, 12);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(22);
  painter.setFont(font);
  painter.setPen(Qt::white);
  // Each word gets its own line, so a title of two words is drawn as two centred lines that fit
  // the square better than one long line.
  painter.drawText(QRect(0, 4, side, side - 8), Qt::AlignCenter, title.split(u' ').join(u'\n'));
  return QIcon(pixmap);
}

namespace {

// Keeps `dialog` in `slot` until it is closed, however it is (its buttons, Escape, the title bar's
// close), then frees it. The slot lets it go at once: what comes before the freeing (a conflict
// while a modal question still runs its loop) opens a new one rather than the one going away.
template <typename Dialog>
Dialog* keptUntilClosed(QPointer<Dialog>& slot, Dialog* dialog) {
  slot = dialog;
  // The slot is captured by reference and must therefore outlive the dialog's signals, which is
  // why callers pass members and not locals.
  QObject::connect(dialog, &QDialog::finished, dialog, [&slot, dialog] {
    // By now the slot may hold a newer dialog, which must not be forgotten because an older one
    // finished.
    if (slot == dialog) slot = nullptr;
    dialog->deleteLater();
  });
  return dialog;
}

}  // namespace

// The QApplication must exist before this runs, since it becomes the parent and the tray query
// depends on it. Tray availability is read once here, and hide relies on that answer for the whole
// run.
AssistantDelegate::AssistantDelegate(QString initialModel, bool international, bool smoke)
    : QObject(qApp),
      initialModel_(std::move(initialModel)),
      international_(international),
      smoke_(smoke),
      trayAvailable_(QSystemTrayIcon::isSystemTrayAvailable()),
      tray_(this) {}

AssistantDelegate::~AssistantDelegate() = default;

// Makes the widget for one row of the controls table as a child of the window. The switch handles
// what differs by kind; the object name and geometry are set once after it for every kind.
QWidget* AssistantDelegate::build(const Control& control) {
  QWidget* widget = nullptr;
  switch (control.kind) {
    case Kind::label: {
      auto* label = new QLabel(text(control.text), &window_);
      // Status texts carry error messages and paths; they are shown as written, never as markup.
      label->setTextFormat(Qt::PlainText);
      label->setWordWrap(true);
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      if (control.style == Style::heading) {
        QFont font = label->font();
        font.setBold(true);
        font.setPixelSize(24);
        label->setFont(font);
      } else if (control.style == Style::secondary) {
        QPalette palette = label->palette();
        // Borrowing the placeholder colour keeps secondary text muted in light and dark themes
        // alike, where a fixed colour would suit only one.
        palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
        label->setPalette(palette);
      }
      widget = label;
      break;
    }
    case Kind::secureField:
    case Kind::textField: {
      auto* field = new QLineEdit(&window_);
      if (control.kind == Kind::secureField) {
        field->setEchoMode(QLineEdit::Password);
        field->setPlaceholderText(QString::fromStdString(tokenPlaceholder(common::settings::TokenPrefix)));
      } else {
        field->setText(initialModel_);
      }
      widget = field;
      break;
    }
    case Kind::popUp: {
      auto* popUp = new QComboBox(&window_);
      for (auto item : lineItems) popUp->addItem(text(item));
      // Index 1 stands for international and 0 for the other line. send passes this index on as it
      // is, so reordering lineItems would change what the logic receives.
      popUp->setCurrentIndex(international_ ? 1 : 0);
      widget = popUp;
      break;
    }
    case Kind::button: {
      auto* button = new QPushButton(text(control.text), &window_);
      button->setAutoDefault(false);
      // The code is copied for the lambda, which runs long after the reference to control has
      // gone.
      const std::int32_t code = control.code;
      connect(button, &QPushButton::clicked, this, [this, code] { model_.click(*this, code); });
      // applyLook enables and disables the buttons in this list as a group; a button left out
      // keeps its own state.
      if (followsBusy(control)) buttons_.push_back(button);
      widget = button;
      break;
    }
  }
  widget->setObjectName(text(control.name));
  const Frame frame = topLeftFrame(control);
  widget->setGeometry(frame.x, frame.y, frame.width, frame.height);
  return widget;
}

// This button stays out of buttons_, so a busy look does not touch it. Its state follows the check
// instead: the dialog's callback disables it while a run is on, and the end of the run enables it
// again.
void AssistantDelegate::buildDoctor() {
  doctorButton_ = new QPushButton(text(doctorButton.text), &window_);
  doctorButton_->setObjectName(text(doctorButton.name));
  doctorButton_->setAutoDefault(false);
  const Frame frame = topLeftFrame(doctorButton);
  doctorButton_->setGeometry(frame.x, frame.y, frame.width, frame.height);
  connect(doctorButton_, &QPushButton::clicked, this, [this] { doctorDialog()->start(false); });
}

// Returns the dialog that is open, or makes a new one; at most one is in the slot at a time.
DoctorDialog* AssistantDelegate::doctorDialog() {
  if (doctor_) return doctor_;
  return keptUntilClosed(doctor_,
                         new DoctorDialog(&window_, [this](bool running) { doctorButton_->setEnabled(!running); }));
}

// Lines arriving after the dialog was closed are dropped, except that the last one still has an
// effect.
void AssistantDelegate::report(const QString& line, bool finished) {
  if (doctor_) {
    doctor_->add(line, finished);
  } else if (finished) {
    // The dialog was closed during the run: the button waits for the run's end all the same.
    doctorButton_->setEnabled(true);
  }
}

void AssistantDelegate::buildUsage() {
  auto* button = new QPushButton(text(usageButton.text), &window_);
  button->setObjectName(text(usageButton.name));
  button->setAutoDefault(false);
  const Frame frame = topLeftFrame(usageButton);
  button->setGeometry(frame.x, frame.y, frame.width, frame.height);
  connect(button, &QPushButton::clicked, this, [this] { usageDialog()->open(); });
}

UsageDialog* AssistantDelegate::usageDialog() {
  if (usage_) return usage_;
  return keptUntilClosed(usage_, new UsageDialog(&window_));
}

ConflictDialog* AssistantDelegate::conflictDialog() {
  if (conflict_) return conflict_;
  return keptUntilClosed(conflict_, new ConflictDialog(&window_, [this](std::int32_t code) { send(code, {}); }));
}

void AssistantDelegate::buildMenu() {
  for (const MenuItem& item : menuItems) {
    QAction* action = menu_.addAction(text(item.title));
    const std::int32_t code = item.code;
    connect(action, &QAction::triggered, this, [this, code] { model_.click(*this, code); });
    // Stored by role so that applyLook can retitle or disable an entry without knowing its place
    // in the menu.
    items_[static_cast<std::size_t>(item.role)] = action;
  }
  tray_.setContextMenu(&menu_);
  // A plain click opens the menu too, as a status-bar item does; the context click already does.
  connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) menu_.popup(QCursor::pos());
  });
}

// Widgets and menu are built before anything is shown or sent, since both the first look and the
// logic's answers refer to them by role.
void AssistantDelegate::launch(bool hidden) {
  window_.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowCloseButtonHint);
  window_.setFixedSize(windowWidth, windowHeight);
  window_.setWindowTitle(text(windowTitle));
  window_.installEventFilter(this);
  // The filter on the window catches its close event, and the one on the application catches the
  // quit request; eventFilter tells them apart by the watched object.
  qApp->installEventFilter(this);
  for (const Control& control : controls) widgets_[static_cast<std::size_t>(control.role)] = build(control);
  buildDoctor();
  buildUsage();

  const Look look = lookFor(false, false);
  tray_.setIcon(trayIcon(text(look.trayTitle)));
  tray_.setToolTip(text(look.trayTooltip));
  buildMenu();
  tray_.show();

  // Launching stays unavailable until a later applyLook allows it.
  widget(Role::launch)->setEnabled(false);
  item(MenuRole::launchMenu)->setEnabled(false);

  auto* quitKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), &window_);
  // With application context the shortcut also works while one of the dialogs has the focus, not
  // just the main window.
  quitKey->setContext(Qt::ApplicationShortcut);
  connect(quitKey, &QShortcut::activated, this, [this] { model_.click(*this, actionQuit); });

  // Centred on the screen the window opens on.
  if (const QScreen* screen = window_.screen()) {
    // Subtracting the two centres gives the top left corner: a 600 by 400 window on a 1920 by 1080
    // area moves to 660, 340. The fixed size set above makes the window's centre known before it
    // is shown.
    window_.move(screen->availableGeometry().center() - window_.rect().center());
  }
  if (hidden) {
    hide();
  } else {
    show();
  }

  if (smoke_) {
    QTimer::singleShot(smokeDelayMilliseconds, this, [this] { smokeCheck(); });
  } else {
    // Sent last, once everything is in place. A smoke run takes the other branch and so never
    // starts a connection by itself.
    assistantAction(actionAutoConnect, "", "", "", 0);
  }
}

// Passes when the window is visible and the tray menu has one action for each entry of menuItems;
// otherwise the process ends at once with status 2, without running destructors.
void AssistantDelegate::smokeCheck() {
  const QMenu* menu = tray_.contextMenu();
  if (!window_.isVisible() || menu == nullptr || menu->actions().size() != static_cast<qsizetype>(menuItems.size())) {
    std::_Exit(2);
  }
  std::fputs(readyLine.data(), stdout);
  std::fputc('\n', stdout);
  // Standard output is buffered when it goes to a pipe, so the flush gets the line to a waiting
  // reader before the shutdown begins.
  std::fflush(stdout);
  assistantAction(actionQuit, "", "", "", 0);
}

void AssistantDelegate::stop() {
  // Set before the loop is told to end, so that eventFilter no longer turns close and quit events
  // into hiding or another quit action.
  quitting_ = true;
  QCoreApplication::exit(0);
}

// Returning true keeps the event from its target. Being installed on the application, this runs
// for the events of all its objects on the main thread, so it has to stay cheap.
bool AssistantDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (quitting_) return false;
  // The close button only takes the window off the screen; the assistant keeps running.
  if (watched == &window_ && event->type() == QEvent::Close) {
    event->ignore();
    hide();
    return true;
  }
  // A quit request from the system (the session ending) is refused here; the logic quits in its
  // own order and stops the loop through assistantStop.
  if (watched == qApp && event->type() == QEvent::Quit) {
    assistantAction(actionQuit, "", "", "", 0);
    return true;
  }
  return false;
}

void AssistantDelegate::setStatus(const std::string& status) {
  widget<QLabel>(Role::status)->setText(QString::fromStdString(status));
}

// Applies one state to window, menu and tray together, so that the launch button and its menu
// entry, for instance, cannot disagree.
void AssistantDelegate::applyLook(const Look& look) {
  for (QPushButton* button : buttons_) button->setEnabled(look.buttonsEnabled);
  widget(Role::launch)->setEnabled(look.launchEnabled);
  item(MenuRole::launchMenu)->setEnabled(look.launchEnabled);
  item(MenuRole::toggle)->setEnabled(look.toggleEnabled);
  for (Role field : {Role::token, Role::model, Role::line}) widget(field)->setEnabled(look.fieldsEnabled);
  widget<QPushButton>(Role::connect)->setText(text(look.connectTitle));
  item(MenuRole::toggle)->setText(text(look.toggleTitle));
  tray_.setIcon(trayIcon(text(look.trayTitle)));
  tray_.setToolTip(text(look.trayTooltip));
}

void AssistantDelegate::clearToken() { widget<QLineEdit>(Role::token)->clear(); }

void AssistantDelegate::setModel(const QString& model) {
  // Replaces whatever the field holds, including text the user has typed, and the next send picks
  // up the new value.
  if (auto* field = widget<QLineEdit>(Role::model)) field->setText(model);
}

void AssistantDelegate::show() {
  // Clears only the minimised bit, which hide may have set, and keeps the other state bits; show
  // alone would leave a minimised window minimised.
  window_.setWindowState(window_.windowState() & ~Qt::WindowMinimized);
  window_.show();
  window_.raise();
  window_.activateWindow();
}

void AssistantDelegate::hide() {
  // Without a tray there would be no icon to bring a hidden window back, so it is minimised
  // instead.
  if (trayAvailable_) {
    window_.hide();
  } else {
    window_.showMinimized();
  }
}

std::optional<std::string> AssistantDelegate::chooseFolder() {
  const QString folder = QFileDialog::getExistingDirectory(&window_, QString(), QString(), QFileDialog::ShowDirsOnly);
  // A cancelled chooser returns an empty string, which becomes nullopt so that the caller can tell
  // it from a chosen folder.
  if (folder.isEmpty()) return std::nullopt;
  return folder.toStdString();
}

void AssistantDelegate::backupDamaged(const QString& details) {
  // Not modal: the window and the tray stay usable while it waits for the user.
  auto* box = new QMessageBox(QMessageBox::Warning, text(backupDamagedTitle), text(common::wording::setAsideBackupQuestion),
                              QMessageBox::NoButton, &window_);
  box->setObjectName(QStringLiteral("backupDamaged"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setInformativeText(details);
  QPushButton* aside = box->addButton(text(setAsideBackup), QMessageBox::AcceptRole);
  aside->setObjectName(QStringLiteral("setAsideBackup"));
  box->addButton(text(conflictLater), QMessageBox::RejectRole);
  connect(box, &QMessageBox::buttonClicked, this, [this, aside](QAbstractButton* pressed) {
    if (pressed == aside) send(actionSetAsideBackup, {});
  });
  box->open();
}

// Blocks in its own event loop until answered. Enter confirms, as restore is the default button,
// while Escape or closing the box counts as cancel and gives false.
bool AssistantDelegate::confirmRestore() {
  QMessageBox box(&window_);
  box.setIcon(QMessageBox::Warning);
  box.setText(text(restoreQuestion));
  box.setInformativeText(text(restoreDetail));
  QPushButton* restore = box.addButton(text(restoreConfirm), QMessageBox::AcceptRole);
  QPushButton* cancel = box.addButton(text(restoreCancel), QMessageBox::RejectRole);
  box.setDefaultButton(restore);
  box.setEscapeButton(cancel);
  box.exec();
  return box.clickedButton() == restore;
}

void AssistantDelegate::send(std::int32_t code, const std::string& folder) {
  // The encoded texts are kept in named variables because constData points into them, and those
  // pointers must stay valid until assistantAction returns.
  const QByteArray token = widget<QLineEdit>(Role::token)->text().toUtf8();
  const QByteArray model = widget<QLineEdit>(Role::model)->text().toUtf8();
  const int line = widget<QComboBox>(Role::line)->currentIndex();
  assistantAction(code, token.constData(), model.constData(), folder.c_str(), line);
}

}  // namespace window
