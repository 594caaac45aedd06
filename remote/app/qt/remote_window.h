#pragma once

#include <QMainWindow>

#include <functional>
#include <map>
#include <string>

#include "remote/app/remote_view_models.h"

class QLabel;
class QPushButton;
class QTreeWidget;

namespace hx {

class DesktopViewerWindow;
class PairingDialog;
class RemoteBridge;

// The paired computers with their states, "Pair a computer…", "Forget" and
// "View desktop", which opens the computer's desktop in a window of its own:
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
  void viewSelected();
  void updateButtons();

  RemoteBridge& bridge_;
  ComputerListView view_;
  QTreeWidget* list_;
  QLabel* note_;
  QPushButton* forget_;
  QPushButton* viewDesktop_;
  // The open viewers, by computer.
  std::map<std::string, DesktopViewerWindow*> viewers_;
  PairingDialog* pairing_ = nullptr;
  // The open dialog sent an attempt and waits for its end.
  bool waiting_ = false;
};

}  // namespace hx
