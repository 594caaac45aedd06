#pragma once

#include <QDialog>
#include <functional>

#include "core/protocol/computer_wording.h"

namespace hx {

// "Computer locked": the modal question a viewer asks when the computer it
// reaches is locked and has approved this device. "Unlock and connect"
// answers true, "Cancel" (and Escape, and the window's close button) false;
// `onAnswer` comes once however the prompt closes, never when its owner
// takes it away (`withdraw`).
class RemoteUnlockPrompt : public QDialog {
 public:
  static constexpr const char* kTitle = ComputerWording::locked.data();
  static constexpr const char* kUnlock = "Unlock and connect";
  static constexpr const char* kCancel = "Cancel";
  static constexpr const char* kMessage = "Verify to start a private session.";

  explicit RemoteUnlockPrompt(QWidget* parent);

  // Closes the prompt without an answer (the client no longer asks).
  void withdraw();

  std::function<void(bool unlock)> onAnswer;

 private:
  bool withdrawing_ = false;
};

}  // namespace hx
