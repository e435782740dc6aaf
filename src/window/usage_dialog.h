#pragma once

// The usage at a glance: today, the last 7 and 30 days, per model, and tokens per day as a bar
// chart. It shows what the logic sends as the JSON of `orvane-assistant usage --json`.

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QWidget>

class QLabel;
class QPushButton;
class QTableWidget;

namespace window {

// Bars of input and output tokens per day, stacked, oldest day on the left.
class UsageChart final : public QWidget {
 public:
  explicit UsageChart(QWidget* parent);
  void setDays(QJsonArray daily);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QJsonArray daily_;
};

class UsageDialog final : public QDialog {
 public:
  explicit UsageDialog(QWidget* parent);

  // Shows the dialog and asks the logic for the summary.
  void open();
  // The logic's answer.
  void show(const QByteArray& json);

 private:
  void fill(const QJsonObject& summary);

  QTableWidget* periods_;
  QTableWidget* models_;
  UsageChart* chart_;
  QLabel* note_;
  QPushButton* refresh_;
};

}  // namespace window
