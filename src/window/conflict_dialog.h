#pragma once

// Another program changed config.toml: what changed, and the two ways out, each confirmed before
// its action code goes up. Closing it chooses nothing.

#include <QDialog>
#include <functional>

class QPlainTextEdit;

namespace window {

class ConflictDialog final : public QDialog {
 public:
  // `send` carries a chosen way's action code up.
  ConflictDialog(QWidget* parent, std::function<void(std::int32_t code)> send);

  // Shows the dialog with `details`, a line a row.
  void present(const QString& details);

 private:
  void choose(std::int32_t code);

  QPlainTextEdit* details_;
  std::function<void(std::int32_t)> send_;
};

}  // namespace window
