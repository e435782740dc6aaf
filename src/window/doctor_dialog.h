#pragma once

// The connection check's report: the lines as they arrive, a run again, the one real request
// (which uses quota, as its button says), and a copy of the whole report in one click.

#include <QDialog>
#include <functional>

class QPlainTextEdit;
class QPushButton;

namespace window {

class DoctorDialog final : public QDialog {
 public:
  // `runningChanged` is told when a run starts and when it ends.
  DoctorDialog(QWidget* parent, std::function<void(bool running)> runningChanged);

  // Clears the report, shows the dialog and asks the logic for a run (with the real request
  // when `turn`). Nothing while a run is under way.
  void start(bool turn);
  // One line of the report; `finished` ends the run.
  void add(const QString& line, bool finished);
  bool running() const { return running_; }

 private:
  void setRunning(bool running);

  QPlainTextEdit* report_;
  QPushButton* again_;
  QPushButton* turn_;
  QPushButton* copy_;
  bool running_ = false;
  std::function<void(bool)> runningChanged_;
};

}  // namespace window
