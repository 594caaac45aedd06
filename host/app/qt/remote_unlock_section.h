#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "host/app/remote_unlock_settings.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace hx {

// The settings' "Remote unlock" section: the switch with the controller's
// line, what the set-up still lacks with its command, the devices that asked
// with Approve and Remove, and "Restore remote unlock" after a local unlock
// was demanded. Draws what it is given; the person's choices go to `actions`.
class RemoteUnlockSectionWidget : public QWidget {
 public:
  struct Actions {
    std::function<void(bool on)> setEnabled;
    std::function<void(const std::string& deviceID, bool allowed)> approve;
    std::function<void()> restore;
    // "Set-up steps…": the permission guide's procedure.
    std::function<void()> showSteps;
  };

  explicit RemoteUnlockSectionWidget(Actions actions);
  void draw(const RemoteUnlockShown& shown);

 private:
  void drawDevices(const RemoteUnlockShown& shown);

  Actions actions_;
  RemoteUnlockShown shown_;
  bool drawn_ = false;
  bool updating_ = false;
  QCheckBox* switch_ = nullptr;
  QLabel* busy_ = nullptr;
  QLabel* reason_ = nullptr;
  QLabel* missing_ = nullptr;
  QWidget* restoreBox_ = nullptr;
  QPushButton* restore_ = nullptr;
  QVBoxLayout* devices_ = nullptr;
  QLabel* noDevices_ = nullptr;
};

}  // namespace hx
