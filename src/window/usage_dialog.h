#pragma once

// The usage at a glance: the token's balance where the line offers it, today, the last 7 and 30
// days, per model, and tokens per day as a bar chart. It shows the figures and the balance the
// logic sends, each when it comes, as the logic formatted them.

#include <QDialog>
#include <QWidget>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "window/bridge.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace window {

// Bars of input and output tokens per day, stacked, oldest day on the left.
class UsageChart final : public QWidget {
 public:
  explicit UsageChart(QWidget* parent);
  void setDays(std::vector<UsageDay> daily);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<UsageDay> daily_;
};

class UsageDialog final : public QDialog {
 public:
  explicit UsageDialog(QWidget* parent);

  // Shows the dialog and asks the logic for the summary.
  void open();
  // The logic's answer.
  void show(const std::expected<UsageView, std::string>& usage);
  // The balance's line, shown above the figures, or nothing there.
  void showBalance(const std::optional<std::string>& line);

 protected:
  // However the dialog goes away, the logic stops asking for the balance.
  void hideEvent(QHideEvent* event) override;

 private:
  void fill(const UsageView& usage);

  QLabel* balance_;
  QTableWidget* periods_;
  QTableWidget* models_;
  UsageChart* chart_;
  QLabel* note_;
  QPushButton* refresh_;
};

}  // namespace window
