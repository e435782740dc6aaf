/*
 * Builds the dialog's widgets once, then lets present refill them and decide which ones show. A
 * changed configuration is decoded into a table with a row for each setting that was ever set,
 * while an entry's sentence, or details that yield no conflict, appears as plain details without
 * the table. A click on a way's button goes through choose, which asks for confirmation, closes
 * the dialog and then passes the action code to the callback received at construction.
 */
#include "window/conflict_dialog.h"

#include <QColor>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "common/changes.h"
#include "common/wording.h"
#include "window/delegate.h"
#include "window/model.h"

namespace window {
namespace {

constexpr int columnGap = 16;

}  // namespace

// The labels, table and buttons are children of the dialog, so Qt frees them with it and the raw
// pointers held here own nothing.
ConflictDialog::ConflictDialog(QWidget* parent, std::function<void(std::int32_t)> send)
    : QDialog(parent),
      heading_(new QLabel(this)),
      state_(new QLabel(this)),
      table_(new QTableWidget(0, 4, this)),
      details_(new QLabel(this)),
      send_(std::move(send)) {
  setObjectName(QStringLiteral("conflictDialog"));
  setWindowTitle(text(conflictTitle));
  resize(conflictWidth, conflictHeight);
  heading_->setWordWrap(true);
  state_->setObjectName(QStringLiteral("conflictState"));
  state_->setWordWrap(true);
  namespace words = common::wording;
  table_->setObjectName(QStringLiteral("conflictTable"));
  table_->setHorizontalHeaderLabels(
      {text(words::settingHead), text(words::originalHead), text(words::appliedHead), text(words::nowHead)});
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setFocusPolicy(Qt::NoFocus);
  table_->setWordWrap(false);
  table_->setShowGrid(false);
  table_->setAlternatingRowColors(true);
  details_->setObjectName(QStringLiteral("conflictDetails"));
  details_->setWordWrap(true);
  details_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  details_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* buttons = new QHBoxLayout;
  // Buttons for both uses of the dialog are made here; present later shows those whose entry flag
  // matches the use and hides the rest.
  for (const auto& way : conflictWays) {
    auto* button = new QPushButton(text(way.title), this);
    button->setObjectName(text(way.name));
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then press
    // a way out.
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, [this, code = way.code] { choose(code); });
    buttons->addWidget(button);
    ways_.emplace_back(button, way.entry);
  }
  buttons->addStretch();
  auto* later = new QPushButton(text(conflictLater), this);
  later->setObjectName(QStringLiteral("conflictLater"));
  later->setAutoDefault(false);
  connect(later, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(later);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading_);
  layout->addWidget(state_);
  layout->addWidget(table_);
  layout->addWidget(details_);
  layout->addLayout(buttons);
}

// Can be called again while the dialog is open: heading, visibility and texts are set anew, so
// nothing of an earlier change stays on show.
void ConflictDialog::present(const QString& details, bool entry) {
  heading_->setText(text(entry ? entryHeading : conflictHeading));
  for (auto& [button, forEntry] : ways_) button->setVisible(forEntry == entry);
  std::optional<common::Conflict> conflict;
  if (!entry) conflict = common::DecodeConflict(details.toStdString());
  table_->setVisible(conflict.has_value());
  // The test of conflict comes first because the file state can be read only when there is a
  // decoded change.
  state_->setVisible(conflict && conflict->changes.file != common::ConfigChanges::File::present);
  if (!conflict) {
    details_->setText(details);
  } else {
    state_->setText(text(common::FileWords(conflict->changes)));
    fill(conflict->changes);
    details_->setText(text(common::wording::keptBeforeResolving(conflict->kept)));
  }
  show();
  raise();
  activateWindow();
}

// A setting that nobody ever set has no row. The value now that differs from the assistant's is
// bold on a tint, and its text carries the mark too, for a reader that sees neither.
void ConflictDialog::fill(const common::ConfigChanges& changes) {
  // Dropping the old rows deletes their items, so a second present does not append to the first
  // one's table.
  table_->setRowCount(0);
  for (const auto& s : changes.settings) {
    if (!common::EverSet(s)) continue;
    // The row is counted separately from the setting because skipped settings leave no gap: if the
    // first of three is skipped, the second lands in row 0.
    const int row = table_->rowCount();
    table_->insertRow(row);
    const QString cells[] = {text(s.key), text(common::ValueWords(s.original)), text(common::ValueWords(s.applied)),
                             text(common::NowWords(changes, s))};
    for (int column = 0; column < 4; ++column) {
      auto* item = new QTableWidgetItem(cells[column]);
      // Word wrap is off, so a long value can be cut at the column's edge; the tooltip holds it
      // whole.
      item->setToolTip(cells[column]);
      table_->setItem(row, column, item);
    }
    if (s.changed) {
      QTableWidgetItem* now = table_->item(row, 3);
      QFont bold = now->font();
      bold.setBold(true);
      now->setFont(bold);
      now->setBackground(QColor(changedTint));
    }
  }
  // Room between the columns: the contents alone would touch.
  table_->resizeColumnsToContents();
  // Runs after the filling, so bold text is measured at its real width; a column that fits at 80
  // pixels ends at 96.
  for (int column = 0; column < table_->columnCount(); ++column) {
    table_->setColumnWidth(column, table_->columnWidth(column) + columnGap);
  }
  table_->resizeRowsToContents();
}

// The search result is used without a check for the end, so code must be one of conflictWays; the
// buttons made from that same array guarantee it.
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
  // Cancel, Escape and closing the question all end here, leaving the dialog open for another
  // choice.
  if (box.clickedButton() != yes) return;
  // Closing comes first so that the owner lets go of this dialog before the action starts. The
  // owner frees it with deleteLater, which waits for the event loop, so send_ is still valid on
  // the next line.
  accept();
  send_(code);
}

}  // namespace window
