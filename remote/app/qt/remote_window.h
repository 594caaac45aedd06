#pragma once

#include <QMainWindow>

#include <functional>
#include <string>

#include "remote/app/remote_view_models.h"

class QLabel;
class QPushButton;
class QTreeWidget;

namespace hx {

class PairingDialog;
class RemoteBridge;

// The paired computers with their states, "Pair a computer…" and "Forget":
// it draws the computer list's view and sends the person's choices through
// the bridge.
class RemoteWindow : public QMainWindow {
 public:
  explicit RemoteWindow(RemoteBridge& bridge);
  ~RemoteWindow() override;

  // Draws the list; called with every snapshot.
  void showList(const ComputerListView& view);

 private:
  void showSnapshot(const RemoteSnapshot& snapshot);
  void openPairing();
  void forgetSelected();
  void updateButtons();

  RemoteBridge& bridge_;
  ComputerListView view_;
  QTreeWidget* list_;
  QLabel* note_;
  QPushButton* forget_;
  PairingDialog* pairing_ = nullptr;
  // The open dialog sent an attempt and waits for its end.
  bool waiting_ = false;
};

}  // namespace hx
