#pragma once

#include <QMainWindow>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host/app/host_view_models.h"
#include "host/app/main_window_models.h"
#include "host/app/permission_rows.h"

class QLabel;
class QListWidget;
class QMenu;
class QSplitter;
class QStackedWidget;
class QSystemTrayIcon;
class QVBoxLayout;

namespace hx {

class HostProgram;
class HostDevicesView;
class HostOverviewView;
class ModelBridge;
class PairingPane;
class PermissionSectionWidget;
class PermissionGuideDialog;
class SettingsWindow;

// Fills `menu` with the shown items; choosing one calls `chosen` with its
// action and, for a toggle, its new state.
void fillMenu(QMenu& menu, const std::vector<HostMenuItem>& items, const std::function<void(HostAction, bool)>& chosen);

// The main window "host-main": the sidebar and the pane it chooses, the
// "Computer" menu and, without a tray, the tray's menu too. Without a tray
// closing it minimises it, so the host's controls stay reachable.
class HostMainWindow : public QMainWindow {
 public:
  using Post = std::function<void(std::function<void(HostProgram&)>)>;
  struct Actions {
    // A menu item or the switch.
    std::function<void(HostAction, bool)> chosen;
    // The sidebar's selection changed (nothing: cleared).
    std::function<void(std::optional<HostPane>)> paneChosen;
    // The panes' requests to the model.
    std::function<void(const ModelRequest&)> request;
    // The permission rows' "Allow…" and "Check again".
    std::function<void(PermissionKind)> allow;
    std::function<void()> checkAgain;
    // Work for the pairing pane on the model's loop.
    Post post;
  };
  HostMainWindow(bool trayAvailable, Actions actions);
  void show(const HostViewState& state, const HostNavigation& navigation);
  void drawPermissions(const PermissionFlags& flags);
  // Show, raise and give it the focus; 820×580 the first time.
  void present();
  // Where the network status bar goes: below the pane, across the detail
  // area.
  void placeNetworkBar(QWidget* bar);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // Shows `pane` (nothing: the overview, with no sidebar row chosen) and
  // tells the navigation when the user chose it.
  void showPane(std::optional<HostPane> pane, bool byUser);
  // The pairing pane learns when it appears and follows every state while
  // it is on screen.
  void followPairing();
  void appearing();

  bool trayAvailable_;
  bool presented_ = false;
  Actions actions_;
  // What the menus show now: they are rebuilt only when their items change,
  // so an open menu is not torn down by every statistics update.
  std::vector<HostMenuItem> computerItems_;
  std::vector<HostMenuItem> hostItems_;
  QMenu* computerMenu_ = nullptr;
  QMenu* hostMenu_ = nullptr;
  QSplitter* splitter_ = nullptr;
  QListWidget* sidebar_ = nullptr;
  QLabel* devicesBadge_ = nullptr;
  QStackedWidget* panes_ = nullptr;
  QVBoxLayout* networkBarSlot_ = nullptr;
  HostOverviewView* overview_ = nullptr;
  PairingPane* pairing_ = nullptr;
  HostDevicesView* devices_ = nullptr;
  PermissionSectionWidget* permissions_ = nullptr;
  bool pairingShown_ = false;
  std::optional<HostViewState> last_;
  HostPane pane_ = HostPane::overview;
  bool updating_ = false;
};

// The host's windows and tray item on the GUI thread: redrawn from each
// state the bridge delivers; choices become actions on the loop.
class HostShell {
 public:
  HostShell(ModelBridge& bridge, bool trayAvailable);
  ~HostShell();
  // A later copy asked for the window: the main window, on its pane, in
  // front.
  void bringForward();

 private:
  void redraw(const HostViewState& state);
  void chosen(HostAction action, bool on);
  void openMainWindow(HostPane pane);
  void paneChosen(std::optional<HostPane> pane);
  void request(const ModelRequest& request);
  void drawPermissions();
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
