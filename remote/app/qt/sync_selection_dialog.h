#pragma once

#include <QDialog>
#include <functional>

#include "remote/app/sync_selection_view.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace hx {

// The sheet in which the person picks the projects (and, within them, the
// chats) the device keeps of the chosen computer. It draws a
// SyncSelectionView of the chat's state and the person's choice, which it
// keeps until confirmed; it asks nothing of the model itself.
class SyncSelectionDialog : public QDialog {
 public:
  explicit SyncSelectionDialog(QWidget* parent = nullptr);

  // Opens the sheet for the state, starting from its saved choice, or
  // draws the state anew while open.
  void present(const SyncSelectionState& state);
  // Hides the sheet without the person's close.
  void withdraw();

  // The person confirmed the choice, or closed the sheet.
  std::function<void(const SyncSelectionChoice&)> onConfirm;
  std::function<void()> onClose;
  const SyncSelectionView& view() const { return view_; }
  const SyncSelectionChoice& choice() const { return choice_; }

  void reject() override;

 private:
  void draw();
  void itemChanged(QTreeWidgetItem* item);

  SyncSelectionState state_;
  SyncSelectionChoice choice_;
  SyncSelectionView view_;
  QLabel* prompt_;
  QTreeWidget* projects_;
  QLabel* empty_;
  QLabel* progressText_;
  QProgressBar* progress_;
  QLabel* error_;
  QPushButton* confirm_;
  QPushButton* close_;
};

}  // namespace hx
