/*
 * Runs the connection check and shows its report. A click or a caller's start() clears the old
 * text, marks a run as under way and asks the logic through assistantDoctor; the lines come back
 * through add(), and the finishing one ends the run. The running flag decides whether a new run
 * may begin, and the owner's callback hears of it at both ends.
 */
#include "window/doctor_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "window/bridge.h"
#include "window/delegate.h"
#include "window/model.h"

namespace window {

DoctorDialog::DoctorDialog(QWidget* parent, std::function<void(bool)> runningChanged)
    : QDialog(parent),
      report_(new QPlainTextEdit(this)),
      again_(new QPushButton(text(doctorAgain), this)),
      turn_(new QPushButton(text(doctorTurn), this)),
      copy_(new QPushButton(text(doctorCopy), this)),
      runningChanged_(std::move(runningChanged)) {
  setObjectName(QStringLiteral("doctorDialog"));
  setWindowTitle(text(doctorTitle));
  resize(760, 460);
  report_->setObjectName(QStringLiteral("doctorReport"));
  report_->setReadOnly(true);
  report_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  again_->setObjectName(QStringLiteral("doctorAgain"));
  turn_->setObjectName(QStringLiteral("doctorTurn"));
  copy_->setObjectName(QStringLiteral("doctorCopy"));
  auto* close = new QPushButton(text(doctorClose), this);
  // Qt makes push buttons in a dialog auto-default, so without this Enter could start a run, even
  // the one that uses quota.
  for (QPushButton* b : {again_, turn_, copy_, close}) b->setAutoDefault(false);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(again_);
  buttons->addWidget(turn_);
  buttons->addStretch();
  buttons->addWidget(copy_);
  buttons->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(report_);
  layout->addLayout(buttons);

  connect(again_, &QPushButton::clicked, this, [this] { start(false); });
  connect(turn_, &QPushButton::clicked, this, [this] { start(true); });
  connect(copy_, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(report_->toPlainText()); });
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

void DoctorDialog::start(bool turn) {
  show();
  raise();
  activateWindow();
  // A start during a run only brings the dialog forward; the lines gathered so far stay.
  if (running_) return;
  report_->clear();
  // Set before the request goes out, so that a finishing line always finds the run marked and can
  // end it.
  setRunning(true);
  assistantDoctor(turn ? 1 : 0);
}

void DoctorDialog::add(const QString& line, bool finished) {
  report_->appendPlainText(line);
  if (finished) setRunning(false);
}

void DoctorDialog::setRunning(bool running) {
  running_ = running;
  again_->setEnabled(!running);
  turn_->setEnabled(!running);
  // Off during a run, while the report is still incomplete.
  copy_->setEnabled(!running);
  runningChanged_(running);
}

}  // namespace window
