#pragma once

#include <QMainWindow>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host/app/host_view_models.h"
#include "host/app/permission_rows.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QMenu;
class QStackedWidget;
class QSystemTrayIcon;

namespace hx {

class HostProgram;
class ModelBridge;
class PairingPane;
class PermissionGuideDialog;
class SettingsWindow;

// Fills `menu` with the shown items; choosing one calls `chosen` with its
// action and, for a toggle, its new state.
void fillMenu(QMenu& menu, const std::vector<HostMenuItem>& items, const std::function<void(HostAction, bool)>& chosen);

// The icon bundled for a status symbol name.
QIcon statusIcon(const std::string& systemImage);

// The main window "host-main": the panes, the "Mac" menu and, without a
// tray, the tray's menu too. Without a tray closing it minimises it, so the
// host's controls stay reachable.
class HostMainWindow : public QMainWindow {
 public:
  using Post = std::function<void(std::function<void(HostProgram&)>)>;
  HostMainWindow(bool trayAvailable, std::function<void(HostAction, bool)> chosen,
                 std::function<void(HostPane)> paneChosen, Post post);
  void show(const HostViewState& state, const HostNavigation& navigation);
  // Show, raise and give it the focus; 820×580 the first time.
  void present();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // The pairing pane learns when it appears and follows every state while
  // it is on screen.
  void followPairing();

  bool trayAvailable_;
  bool presented_ = false;
  std::function<void(HostAction, bool)> chosen_;
  std::function<void(HostPane)> paneChosen_;
  // What the menus show now: they are rebuilt only when their items change,
  // so an open menu is not torn down by every statistics update.
  std::vector<HostMenuItem> macItems_;
  std::vector<HostMenuItem> hostItems_;
  QMenu* macMenu_ = nullptr;
  QMenu* hostMenu_ = nullptr;
  QListWidget* sidebar_ = nullptr;
  QStackedWidget* panes_ = nullptr;
  QLabel* statusIcon_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* error_ = nullptr;
  QCheckBox* remoteAccess_ = nullptr;
  PairingPane* pairing_ = nullptr;
  bool pairingShown_ = false;
  std::optional<HostViewState> last_;
  HostPane pane_ = HostPane::overview;
  QListWidget* devices_ = nullptr;
  bool updating_ = false;
};

// The host's windows and tray item on the GUI thread: redrawn from each
// state the bridge delivers; choices become actions on the loop.
class HostShell {
 public:
  HostShell(ModelBridge& bridge, bool trayAvailable);
  ~HostShell();

 private:
  void redraw(const HostViewState& state);
  void chosen(HostAction action, bool on);
  void openMainWindow(HostPane pane);
  void paneChosen(HostPane pane);
  void openSettings();
  // The permissions as last read, with the Linux facts.
  PermissionFlags permissionFlags() const;
  // The two Linux facts, read off this thread; the windows follow.
  void checkSystem();
  void allow(PermissionKind kind);
  void showGuide(PermissionKind kind);

  ModelBridge& bridge_;
  bool trayAvailable_;
  bool firstState_ = true;
  HostNavigation navigation_;
  std::unique_ptr<HostMainWindow> window_;
  std::vector<HostMenuItem> trayItems_;
  std::unique_ptr<QMenu> trayMenu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<SettingsWindow> settings_;
  std::unique_ptr<PermissionGuideDialog> guide_;
  bool remoteUnlock_ = false;
  bool codex_ = false;
  // Last: it waits for a running check before the windows go.
  QThreadPool checks_;
};

}  // namespace hx
