#pragma once

// The Qt realisation of the window model: one top-level window laid out from the control table,
// a tray icon with the five-item menu, and the dialogs. It lives on the main thread; the bridge
// calls in bridge.cpp reach it only through events queued to that thread.

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <array>
#include <cstdint>
#include <vector>

#include "window/conflict_dialog.h"
#include "window/doctor_dialog.h"
#include "window/model.h"
#include "window/usage_dialog.h"

class QAction;
class QPushButton;

namespace window {

// The model's UTF-8 texts as Qt strings.
QString text(std::string_view utf8);

// The tray icon shows its title drawn into the image, one word a line, since a tray entry has no
// text of its own.
QIcon trayIcon(const QString& title);

// The one delegate, a child of the application object for the time of assistantRun; the tray
// icon is its child.
class AssistantDelegate final : public QObject, private Surface {
 public:
  AssistantDelegate(QString initialModel, bool international, bool smoke);
  ~AssistantDelegate() override;

  // Builds the window, the tray icon and its menu, shows the window (unless `hidden`: it stays
  // off the screen until opened), then either schedules the smoke check or sends the
  // auto-connect action.
  void launch(bool hidden = false);
  // Brings the window forward.
  void bringForward() { model_.open(*this); }
  void update(const Update& update) { model_.apply(*this, update); }
  // One line of the connection check's report; dropped when its dialog was closed meanwhile.
  void report(const QString& line, bool finished);
  // The usage the dialog asked for; dropped when the dialog was closed meanwhile.
  void usageReport(const std::expected<UsageView, std::string>& usage) {
    if (usage_) usage_->show(usage);
  }
  // The line to show of the token's balance, asked for with the usage; the same.
  void balanceReport(const std::optional<std::string>& line) {
    if (usage_) usage_->showBalance(line);
  }
  // What another program changed in config.toml, and the ways out.
  void conflict(const QString& details) { conflictDialog()->present(details, false); }
  // A provider entry of the assistant's name that another program changed, and the way past it.
  void entryLeft(const QString& details) { conflictDialog()->present(details, true); }
  // A damaged backup of config.toml (`details`), and the way past it.
  void backupDamaged(const QString& details);
  // The model field's text.
  void setModel(const QString& model);
  // Marks the native side as quitting and ends the event loop.
  void stop();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setStatus(const std::string& text) override;
  void applyLook(const Look& look) override;
  void clearToken() override;
  void show() override;
  void hide() override;
  std::optional<std::string> chooseFolder() override;
  bool confirmRestore() override;
  void send(std::int32_t code, const std::string& folder) override;

  template <typename Widget = QWidget>
  Widget* widget(Role role) const {
    return static_cast<Widget*>(widgets_[static_cast<std::size_t>(role)]);
  }
  QAction* item(MenuRole role) const { return items_[static_cast<std::size_t>(role)]; }
  QWidget* build(const Control& control);
  void buildMenu();
  void buildDoctor();
  void buildUsage();
  // The dialogs are built when first needed and freed when closed (finished): most runs never
  // open them.
  DoctorDialog* doctorDialog();
  UsageDialog* usageDialog();
  ConflictDialog* conflictDialog();
  void smokeCheck();

  QString initialModel_;
  bool international_;
  bool smoke_;
  bool quitting_ = false;
  // Without a tray there is no way back to a hidden window, so it is minimised instead.
  bool trayAvailable_;
  Model model_;

  QWidget window_;
  std::array<QWidget*, controls.size()> widgets_{};
  std::vector<QPushButton*> buttons_;
  QMenu menu_;
  std::array<QAction*, menuItems.size()> items_{};
  QSystemTrayIcon tray_;
  QPushButton* doctorButton_ = nullptr;
  QPointer<DoctorDialog> doctor_;
  QPointer<UsageDialog> usage_;
  QPointer<ConflictDialog> conflict_;
};

}  // namespace window
