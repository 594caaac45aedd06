#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "remote/app/remote_view_models.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace hx {

// "Pair a computer": one field for the code or the link, "Pair" and
// "Cancel", a busy line while an attempt runs and the refusal under the
// field, which then has the focus with its text selected. It draws a PairingDialogView and reports the person's choices; it
// asks nothing of the model itself.
class PairingDialog : public QDialog {
 public:
  explicit PairingDialog(QWidget* parent = nullptr);

  // "Pair" with the field's text.
  std::function<void(const std::string& text)> onSubmit;
  // "Cancel", the window's close or Escape while an attempt runs or not.
  std::function<void()> onCancel;

  void present(const PairingDialogView& view);
  const PairingDialogView& view() const { return view_; }

 protected:
  void reject() override;

 private:
  void updateButtons();

  PairingDialogView view_;
  QLineEdit* field_;
  QProgressBar* busy_;
  QLabel* busyText_;
  QLabel* refusal_;
  QPushButton* pair_;
};

}  // namespace hx
