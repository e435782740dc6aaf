/*
 * Shows token usage as two tables, a stacked bar chart and a notes line. open() puts the dialog up
 * and asks the logic for the figures; the answer comes back through show(), which fills everything
 * or puts the error in the notes line. The balance arrives separately through showBalance() and
 * may come before or after the figures. Hiding the dialog tells the logic that it is closed.
 */
#include "window/usage_dialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdint>
#include <span>

#include "common/count.h"
#include "window/delegate.h"
#include "window/model.h"

namespace window {
namespace {

const QColor inputColor(0x3b, 0x6e, 0xc4);
const QColor outputColor(0x9d, 0xc1, 0xf2);

QString count(std::uint64_t n) { return text(common::Count(n)); }

QTableWidget* table(QWidget* parent, const char* name) {
  auto* t = new QTableWidget(0, static_cast<int>(usageColumns.size()), parent);
  t->setObjectName(QLatin1String(name));
  QStringList headers;
  for (const auto column : usageColumns) headers << text(column);
  t->setHorizontalHeaderLabels(headers);
  t->verticalHeader()->hide();
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  t->setSelectionMode(QAbstractItemView::NoSelection);
  t->setFocusPolicy(Qt::NoFocus);
  t->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  // Must follow the call above, which sets the mode of all columns: the name column then fits its
  // text and the others share the rest.
  t->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  return t;
}

// The rows, each the name on the left and the figures on the right; the table tall enough for up
// to `most` of them, more scroll.
void setRows(QTableWidget* t, std::span<const UsageRow> rows, int most) {
  t->setRowCount(static_cast<int>(rows.size()));
  for (int r = 0; r < t->rowCount(); ++r) {
    const UsageRow& cells = rows[static_cast<std::size_t>(r)];
    for (int c = 0; c < static_cast<int>(cells.size()); ++c) {
      auto* item = new QTableWidgetItem(text(cells[static_cast<std::size_t>(c)]));
      item->setTextAlignment(c == 0 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignRight | Qt::AlignVCenter);
      // The table takes ownership of the item and deletes the one it replaces, so a refresh can
      // refill the same cells.
      t->setItem(r, c, item);
    }
  }
  // Header, frame above and below, then at most `most` rows: with 7 models and a limit of 5, five
  // row heights are added and two rows are reached by scrolling.
  int h = t->horizontalHeader()->height() + 2 * t->frameWidth();
  for (int r = 0; r < std::min(t->rowCount(), most); ++r) h += t->rowHeight(r);
  t->setFixedHeight(h);
}

QLabel* heading(const std::string_view what, QWidget* parent) {
  auto* l = new QLabel(text(what), parent);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

}  // namespace

UsageChart::UsageChart(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("usageChart"));
  setMinimumHeight(210);
}

void UsageChart::setDays(std::vector<UsageDay> daily) {
  daily_ = std::move(daily);
  update();
}

void UsageChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, false);
  const QFontMetrics fm = p.fontMetrics();
  std::uint64_t most = 0;
  // The scale is set by the highest whole stack, input plus output, so that no bar outgrows the
  // plot.
  for (const auto& d : daily_) most = std::max(most, d.input + d.output);
  const QString top = count(most);
  const int left = std::max(fm.horizontalAdvance(top), fm.horizontalAdvance(QStringLiteral("0"))) + 10;
  const int legend = fm.height() + 6;
  // With a font height of 16 and a widget height of 210, the legend takes 22, the plot runs from
  // 26 to 183 (158 high), and the space below holds the dates.
  const QRect plot(left, legend + 4, width() - left - 8, height() - legend - fm.height() - 14);

  // The legend, right-aligned above the plot.
  int x = plot.right();
  // Drawn from right to left, so output comes first here and input ends up on the left.
  for (const auto& [name, color] : {std::pair{usageOutput, outputColor}, std::pair{usageInput, inputColor}}) {
    const QString label = text(name);
    x -= fm.horizontalAdvance(label);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(x, fm.ascent(), label);
    x -= 14;
    p.fillRect(x, (fm.height() - 10) / 2, 10, 10, color);
    x -= 12;
  }

  // The axis: nothing, half and the most of any day.
  p.setPen(palette().color(QPalette::Mid));
  for (int i = 0; i <= 2; ++i) {
    // Counted up from the bottom: a plot 158 high with its bottom at 183 gets lines at 183, 104
    // and 25.
    const int y = plot.bottom() - plot.height() * i / 2;
    p.drawLine(plot.left(), y, plot.right(), y);
    const QString label = i == 0 ? QStringLiteral("0") : count(most * static_cast<std::uint64_t>(i) / 2);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(QRect(0, y - fm.height() / 2, left - 6, fm.height()), Qt::AlignRight | Qt::AlignVCenter, label);
    p.setPen(palette().color(QPalette::Mid));
  }
  const int n = static_cast<int>(daily_.size());
  // Without days the legend and axis still show; leaving here also avoids dividing by zero below.
  if (n == 0) return;
  const double slot = static_cast<double>(plot.width()) / n;
  // A bar fills 70 % of its slot, rounded down, but at least one pixel. A plot 630 wide with 30
  // days gives slots of 21 and bars of 14, the first starting 3 pixels in.
  const int bar = std::max(1, static_cast<int>(slot * 0.7));
  for (int i = 0; i < n; ++i) {
    const UsageDay& d = daily_[static_cast<std::size_t>(i)];
    const std::uint64_t in = d.input, out = d.output;
    const int bx = plot.left() + static_cast<int>(slot * i + (slot - bar) / 2);
    const auto height = [&](std::uint64_t v) {
      return most == 0 ? 0 : static_cast<int>(static_cast<double>(v) / static_cast<double>(most) * plot.height());
    };
    // The output part is the whole stack less the input part, so rounding leaves no gap. For 60 in
    // and 40 out, with a most of 100 and a height of 158, hin is 94 and hall 158, leaving 64 for
    // output.
    const int hin = height(in), hall = height(in + out);
    p.fillRect(bx, plot.bottom() - hin, bar, hin, inputColor);
    p.fillRect(bx, plot.bottom() - hall, bar, hall - hin, outputColor);
    // Every fifth day and the last one named, month and day.
    if ((n - 1 - i) % 5 == 0) {
      // Counted back from the last day, so that one always has a label: with 30 days, indices 29,
      // 24, 19, 14, 9 and 4. Dropping five characters turns 2025-03-07 into 03-07.
      const QString date = text(d.date).mid(5);
      const int w = fm.horizontalAdvance(date);
      p.setPen(palette().color(QPalette::WindowText));
      // Centred under the bar, but pushed inwards at the edges so the text is not cut off.
      p.drawText(std::clamp(bx + bar / 2 - w / 2, 0, width() - w), plot.bottom() + 4 + fm.ascent(), date);
    }
  }
}

UsageDialog::UsageDialog(QWidget* parent)
    : QDialog(parent),
      balance_(new QLabel(this)),
      periods_(table(this, "usagePeriods")),
      models_(table(this, "usageModels")),
      chart_(new UsageChart(this)),
      note_(new QLabel(this)),
      refresh_(new QPushButton(text(usageRefresh), this)) {
  setObjectName(QStringLiteral("usageDialog"));
  setWindowTitle(text(usageTitle));
  resize(720, 640);
  balance_->setObjectName(QStringLiteral("usageBalance"));
  // Keeps Qt from reading the logic's line as rich text if it happens to contain markup.
  balance_->setTextFormat(Qt::PlainText);
  balance_->setWordWrap(true);
  QFont larger = balance_->font();
  larger.setPointSizeF(larger.pointSizeF() * 1.15);
  larger.setBold(true);
  balance_->setFont(larger);
  balance_->hide();
  note_->setObjectName(QStringLiteral("usageNote"));
  note_->setWordWrap(true);
  refresh_->setObjectName(QStringLiteral("usageRefresh"));
  auto* close = new QPushButton(text(doctorClose), this);
  for (QPushButton* b : {refresh_, close}) b->setAutoDefault(false);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(refresh_);
  buttons->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(balance_);
  layout->addWidget(heading(usagePeriods, this));
  layout->addWidget(periods_);
  layout->addWidget(heading(usageModels, this));
  layout->addWidget(models_);
  layout->addWidget(heading(usageChart, this));
  // The tables have fixed heights once filled, so the chart takes the spare height when the dialog
  // grows.
  layout->addWidget(chart_, 1);
  layout->addWidget(note_);
  layout->addLayout(buttons);

  connect(refresh_, &QPushButton::clicked, this, &UsageDialog::open);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

// Also the slot of the refresh button, so a refresh repeats the whole request, balance included.
void UsageDialog::open() {
  // Qualified because this class's own show(), which takes the answer, hides the inherited one.
  QDialog::show();
  raise();
  activateWindow();
  note_->setText(text(usageReading));
  // Stays off until show() gets an answer, be it figures or an error, so clicks cannot pile up
  // requests.
  refresh_->setEnabled(false);
  balance_->hide();
  assistantUsage(usageDays);
}

void UsageDialog::showBalance(const std::optional<std::string>& line) {
  balance_->setText(line ? text(*line) : QString());
  balance_->setVisible(line.has_value());
}

// The close button, Escape and the window frame all end in a hide, so this one place covers them.
void UsageDialog::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  assistantUsageClosed();
}

void UsageDialog::show(const std::expected<UsageView, std::string>& usage) {
  refresh_->setEnabled(true);
  if (!usage) {
    // Only the notes line changes on an error; figures from an earlier answer stay visible.
    note_->setText(text(usage.error()));
    return;
  }
  fill(*usage);
}

void UsageDialog::fill(const UsageView& usage) {
  setRows(periods_, usage.periods, 3);
  setRows(models_, usage.models, 5);
  chart_->setDays(usage.daily);

  // Replaces the reading line set by open(): the fixed note first, then the logic's own notes, one
  // a line.
  QStringList notes{text(usageNote)};
  for (const auto& line : usage.notes) notes << text(line);
  note_->setText(notes.join(QLatin1Char('\n')));
}

}  // namespace window
