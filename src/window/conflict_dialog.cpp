#include "window/conflict_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "window/delegate.h"
#include "window/model.h"

namespace window {

ConflictDialog::ConflictDialog(QWidget* parent, std::function<void(std::int32_t)> send)
    : QDialog(parent), heading_(new QLabel(this)), details_(new QPlainTextEdit(this)), send_(std::move(send)) {
  setObjectName(QStringLiteral("conflictDialog"));
  setWindowTitle(text(conflictTitle));
  resize(720, 340);
  heading_->setWordWrap(true);
  details_->setObjectName(QStringLiteral("conflictDetails"));
  details_->setReadOnly(true);
  details_->setLineWrapMode(QPlainTextEdit::WidgetWidth);

  auto* buttons = new QHBoxLayout;
  for (const auto& way : conflictWays) {
    auto* button = new QPushButton(text(way.title), this);
    button->setObjectName(text(way.name));
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, [this, code = way.code] { choose(code); });
    buttons->addWidget(button);
    ways_.emplace_back(button, way.entry);
  }
  buttons->addStretch();
  auto* later = new QPushButton(text(conflictLater), this);
  later->setObjectName(QStringLiteral("conflictLater"));
  later->setAutoDefault(false);
  connect(later, &QPushButton::clicked, this, &QDialog::hide);
  buttons->addWidget(later);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading_);
  layout->addWidget(details_);
  layout->addLayout(buttons);
}

void ConflictDialog::present(const QString& details, bool entry) {
  heading_->setText(text(entry ? entryHeading : conflictHeading));
  for (auto& [button, forEntry] : ways_) button->setVisible(forEntry == entry);
  details_->setPlainText(details);
  show();
  raise();
  activateWindow();
}

void ConflictDialog::choose(std::int32_t code) {
  const auto& way = *std::ranges::find(conflictWays, code, &ConflictWay::code);
  QMessageBox box(this);
  box.setIcon(QMessageBox::Question);
  box.setText(text(way.title));
  box.setInformativeText(text(way.detail));
  QPushButton* yes = box.addButton(text(conflictConfirm), QMessageBox::AcceptRole);
  QPushButton* cancel = box.addButton(text(restoreCancel), QMessageBox::RejectRole);
  box.setDefaultButton(cancel);
  box.setEscapeButton(cancel);
  box.exec();
  if (box.clickedButton() != yes) return;
  hide();
  send_(code);
}

}  // namespace window
