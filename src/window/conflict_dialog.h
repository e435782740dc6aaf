#pragma once

// Another program changed config.toml: what changed, as a table of each setting's three values,
// and the two ways out, each confirmed before its action code goes up. Closing it chooses nothing.

#include <QDialog>
#include <functional>

#include <utility>
#include <vector>

namespace common {
struct ConfigChanges;
}
class QLabel;
class QPushButton;
class QTableWidget;

namespace window {

class ConflictDialog final : public QDialog {
 public:
  // `send` carries a chosen way's action code up.
  ConflictDialog(QWidget* parent, std::function<void(std::int32_t code)> send);

  // Shows the dialog with the ways out of another program's change and `details`, the change as
  // the shell encodes it (common::EncodeConflict); or (`entry`) with the way past the provider
  // entry it left and `details`, a sentence.
  void present(const QString& details, bool entry);

 private:
  void fill(const common::ConfigChanges& changes);
  void choose(std::int32_t code);

  QLabel* heading_;
  std::vector<std::pair<QPushButton*, bool>> ways_;  // each way's button, and whether it is the entry's
  QLabel* state_;  // the file's state, when it is not there or not TOML
  QTableWidget* table_;
  QLabel* details_;  // where the replaced versions will be kept, or the entry's sentence
  std::function<void(std::int32_t)> send_;
};

}  // namespace window
