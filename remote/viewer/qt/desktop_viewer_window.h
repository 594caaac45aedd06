#pragma once

#include <QWidget>

#include <functional>
#include <string>

#include "core/protocol/input_event.h"
#include "remote/viewer/gamepad_mapping_page_model.h"

class QDialog;
class QLabel;
class QToolButton;

namespace hx {

class DesktopSurfaceEvents;
class DesktopVideoSurface;
class GamepadMappingPage;
class RemoteLockButton;
class RemoteUnlockPrompt;

// One computer's desktop: a toolbar ("Controller", "Terminal" where the
// computer offers one, "Lock computer" where it offers remote unlock), the video
// surface and, under it, the status line of its link; the unlock prompt
// while the link asks for it. It asks nothing of the model itself: its owner feeds the
// surface's sink, the status and the controller page's state, and hears the
// person's input and requests through the hooks.
class DesktopViewerWindow : public QWidget {
 public:
  static constexpr const char* kController = "Controller";
  static constexpr const char* kTerminal = "Terminal";
  static constexpr int kMappingWidth = 520;
  static constexpr int kMappingHeight = 650;
  // The size of a computer's first viewer window, on a screen with room.
  static constexpr int kPreferredWidth = 960;
  static constexpr int kPreferredHeight = 600;

  explicit DesktopViewerWindow(const std::string& computerName, QWidget* parent = nullptr);
  ~DesktopViewerWindow() override;

  DesktopVideoSurface& surface() { return *surface_; }
  void showStatus(const std::string& text);
  void showTerminalButton(bool shown);
  void showGamepad(const GamepadPageState& state);
  // The unlock prompt and the lock button as the link has them.
  void showAccess(bool unlockPrompt, bool lockButton);

  // The person closed the window.
  std::function<void()> onClose;
  // Pointer, wheel and keys on the surface, on the GUI thread.
  std::function<void(const InputEvent&)> onInput;
  // The window became the active one, or stopped being it.
  std::function<void(bool active)> onActive;
  // The controller page opened or closed.
  std::function<void(bool showing)> onGamepadShowing;
  std::function<void(const GamepadProfile&)> onGamepadProfile;
  std::function<void(const std::string& identifier)> onGamepadSelect;
  // "Terminal" pressed.
  std::function<void()> onTerminal;
  // The unlock prompt closed: true for "Unlock and connect".
  std::function<void(bool unlock)> onUnlockAnswer;
  // "Lock computer" pressed.
  std::function<void()> onLock;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // Opens where this computer's last viewer window was left while that lies
  // wholly on a screen; else centred on the screen, shrunk to fit it.
  void placeOnScreen(const std::string& computerName);
  void openMapping();

  std::string computerName_;

  DesktopVideoSurface* surface_;
  DesktopSurfaceEvents* events_;
  QLabel* status_;
  QToolButton* terminal_;
  RemoteLockButton* lock_;
  RemoteUnlockPrompt* prompt_ = nullptr;
  bool answered_ = false;
  QDialog* mapping_ = nullptr;
  GamepadMappingPage* page_ = nullptr;
  GamepadPageState gamepad_;
};

}  // namespace hx
