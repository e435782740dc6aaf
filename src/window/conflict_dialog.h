#pragma once

// Another program changed config.toml: what changed, and the two ways out, each confirmed before
// its action code goes up. Closing it chooses nothing.

#include <QDialog>
#include <functional>

#include <utility>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace window {

class ConflictDialog final : public QDialog {
 public:
  // `send` carries a chosen way's action code up.
  ConflictDialog(QWidget* parent, std::function<void(std::int32_t code)> send);

  // Shows the dialog with `details`, a line a row, and the ways out of another program's change,
  // or (`entry`) the way past the provider entry it left.
  void present(const QString& details, bool entry);

 private:
  void choose(std::int32_t code);

  QLabel* heading_;
  std::vector<std::pair<QPushButton*, bool>> ways_;  // each way's button, and whether it is the entry's
  QPlainTextEdit* details_;
  std::function<void(std::int32_t)> send_;
};

}  // namespace window
