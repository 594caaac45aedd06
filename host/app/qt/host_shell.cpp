#include "host/app/qt/host_shell.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "core/media/device_icon.h"
#include "host/app/host_program.h"
#include "host/app/qt/main_window_panes.h"
#include "host/app/qt/model_bridge.h"
#include "host/app/qt/pairing_pane.h"
#include "host/app/qt/permission_widgets.h"
#include "host/app/qt/settings_window.h"
#include "host/app/remote_unlock_settings.h"
#include "host/model/host_model.h"
#include "platform/display/window_placement.h"

namespace hx {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

void fillMenu(QMenu& menu, const std::vector<HostMenuItem>& items,
              const std::function<void(HostAction, bool)>& chosen) {
  menu.clear();
  for (const auto& item : items) {
    if (!item.shown) continue;
    if (item.kind == HostMenuItem::Kind::divider) {
      menu.addSeparator();
      continue;
    }
    auto* action = menu.addAction(qs(item.title));
    if (item.kind == HostMenuItem::Kind::text) {
      // A line to read, not to choose.
      action->setEnabled(false);
      continue;
    }
    action->setEnabled(item.enabled);
    if (item.kind == HostMenuItem::Kind::toggle) {
      action->setCheckable(true);
      action->setChecked(item.checked);
    }
    if (!item.shortcut.empty()) action->setShortcut(QKeySequence::fromString(qs(item.shortcut)));
    QObject::connect(action, &QAction::triggered, &menu,
                     [chosen, what = item.action](bool checked) { chosen(what, checked); });
  }
}

namespace {

void updateMenu(QMenu& menu, std::vector<HostMenuItem>& shown, std::vector<HostMenuItem> items,
                const std::function<void(HostAction, bool)>& chosen) {
  if (items != shown) {
    shown = std::move(items);
    fillMenu(menu, shown, chosen);
    return;
  }
  // Choosing a toggle flips its check mark at once; when the model keeps the
  // old value (a start refused for want of an address), the mark goes back.
  const auto actions = menu.actions();
  qsizetype index = 0;
  for (const auto& item : shown) {
    if (!item.shown) continue;
    QAction* action = actions.value(index++);
    if (action != nullptr && item.kind == HostMenuItem::Kind::toggle)
      action->setChecked(item.checked);
  }
}

}  // namespace

HostMainWindow::HostMainWindow(bool trayAvailable, Actions actions)
    : trayAvailable_(trayAvailable), actions_(std::move(actions)) {
  setObjectName(HostMainWindowSpec::kIdentifier);
  setWindowTitle(HostMainWindowSpec::kTitle);
  setMinimumSize(HostMainWindowSpec::kMinimumWidth, HostMainWindowSpec::kMinimumHeight);
  if (!trayAvailable_) hostMenu_ = menuBar()->addMenu("Halvix Host");
  computerMenu_ = menuBar()->addMenu("Computer");

  // Sidebar: the panes, and the settings pinned to its bottom edge.
  auto* sidebarColumn = new QWidget;
  sidebarColumn->setObjectName("sidebar");
  sidebarColumn->setMinimumWidth(Sidebar::kMinimumWidth);
  sidebarColumn->setMaximumWidth(Sidebar::kMaximumWidth);
  auto* sidebarLayout = new QVBoxLayout(sidebarColumn);
  sidebarLayout->setContentsMargins(0, 0, 0, 0);
  sidebarLayout->setSpacing(0);
  sidebar_ = new QListWidget;
  sidebar_->setAccessibleName("Sidebar");
  sidebar_->setFrameShape(QFrame::NoFrame);
  sidebar_->setIconSize(QSize(18, 18));
  for (const auto& row : Sidebar::rows(HostSnapshot{})) {
    auto* item = new QListWidgetItem(symbolIcon(row.systemImage), qs(row.title), sidebar_);
    item->setSizeHint(QSize(0, 30));
  }
  // The count of paired devices, drawn over the right end of its row.
  auto* badgeHolder = new QWidget;
  auto* badgeRow = new QHBoxLayout(badgeHolder);
  badgeRow->setContentsMargins(0, 0, 8, 0);
  badgeRow->addStretch(1);
  devicesBadge_ = new QLabel;
  devicesBadge_->setObjectName("devices-badge");
  devicesBadge_->setStyleSheet("background: palette(mid); border-radius: 8px; padding: 0px 6px;");
  badgeRow->addWidget(devicesBadge_);
  sidebar_->setItemWidget(sidebar_->item(static_cast<int>(HostPane::devices)), badgeHolder);
  sidebarLayout->addWidget(sidebar_, 1);
  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  sidebarLayout->addWidget(divider);
  auto* settings = new QPushButton(symbolIcon("gearshape"), "Settings");
  settings->setObjectName("sidebar-settings");
  settings->setAccessibleName("Settings");
  settings->setFlat(true);
  settings->setCursor(Qt::PointingHandCursor);
  settings->setStyleSheet("text-align: left; padding: 12px;");
  sidebarLayout->addWidget(settings);

  // Detail: the chosen pane above the place of the network bar.
  auto* detail = new QWidget;
  auto* detailColumn = new QVBoxLayout(detail);
  detailColumn->setContentsMargins(0, 0, 0, 0);
  detailColumn->setSpacing(0);
  panes_ = new QStackedWidget;
  detailColumn->addWidget(panes_, 1);
  networkBarSlot_ = new QVBoxLayout;
  detailColumn->addLayout(networkBarSlot_);

  const PaneActions paneActions{
      .request = [this](const ModelRequest& r) { actions_.request(r); },
      .choosePane = [this](HostPane pane) { showPane(pane, true); },
      .chosen = [this](HostAction action, bool on) { actions_.chosen(action, on); },
  };
  permissions_ = new PermissionSectionWidget(actions_.allow, actions_.checkAgain);
  overview_ = new HostOverviewView(paneActions, permissions_);
  panes_->addWidget(overview_);
  // The model's requestPairingCode is renewInvitation here.
  auto post = actions_.post;
  pairing_ = new PairingPane(
      [post] { post([](HostProgram& program) { program.model().renewInvitation(); }); },
      [post] { post([](HostProgram& program) { program.model().start(); }); });
  panes_->addWidget(pairing_);
  devices_ = new HostDevicesView(paneActions);
  panes_->addWidget(devices_);

  splitter_ = new QSplitter;
  splitter_->setChildrenCollapsible(false);
  splitter_->addWidget(sidebarColumn);
  splitter_->addWidget(detail);
  splitter_->setStretchFactor(1, 1);
  setCentralWidget(splitter_);

  connect(settings, &QPushButton::clicked, this,
          [this] { actions_.chosen(HostAction::settings, false); });
  connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
    if (updating_) return;
    showPane(row < 0 ? std::nullopt : std::optional(static_cast<HostPane>(row)), true);
  });
  // Back from the system's settings, the overview shows what changed there.
  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive && isVisible()) appearing();
          });
}

void HostMainWindow::show(const HostViewState& state, const HostNavigation& navigation) {
  updating_ = true;
  const auto& host = state.host;
  const auto rows = Sidebar::rows(host);
  const auto& badge = rows[static_cast<int>(HostPane::devices)].badge;
  devicesBadge_->setVisible(badge.has_value());
  devicesBadge_->setText(badge ? QString::number(*badge) : QString());
  overview_->draw(OverviewModel::of(state, DeviceIcon::localModel()));
  devices_->draw(DevicesModel::of(host));
  last_ = state;
  showPane(navigation.pane, false);
  updateMenu(*computerMenu_, computerItems_, hostCommandItems(state), actions_.chosen);
  if (hostMenu_) updateMenu(*hostMenu_, hostItems_, hostMenuItems(state), actions_.chosen);
  updating_ = false;
}

void HostMainWindow::drawPermissions(const PermissionFlags& flags) { permissions_->draw(flags); }

void HostMainWindow::showPane(std::optional<HostPane> pane, bool byUser) {
  const HostPane shown = pane.value_or(HostPane::overview);
  const bool wasUpdating = std::exchange(updating_, true);
  const int row = pane ? static_cast<int>(*pane) : -1;
  if (sidebar_->currentRow() != row) {
    if (row < 0)
      sidebar_->setCurrentItem(nullptr);
    else
      sidebar_->setCurrentRow(row);
  }
  updating_ = wasUpdating;
  panes_->setCurrentIndex(static_cast<int>(shown));
  pane_ = shown;
  if (byUser) actions_.paneChosen(pane);
  followPairing();
}

void HostMainWindow::placeNetworkBar(QWidget* bar) { networkBarSlot_->addWidget(bar); }

void HostMainWindow::present() {
  if (!presented_) {
    // Never restored from an earlier run: every run starts at this size, in
    // the screen's top left corner (Halvix Remote takes the other one).
    resize(HostMainWindowSpec::kWidth, HostMainWindowSpec::kHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      const display::DisplayRect place = display::firstWindowPlace(
          {area.x(), area.y(), static_cast<std::uint32_t>(area.width()),
           static_cast<std::uint32_t>(area.height())},
          HostMainWindowSpec::kWidth, HostMainWindowSpec::kHeight, display::WindowCorner::topLeft);
      move(place.x, place.y);
      resize(static_cast<int>(place.width), static_cast<int>(place.height));
    }
    splitter_->setSizes({Sidebar::kIdealWidth, HostMainWindowSpec::kWidth - Sidebar::kIdealWidth});
    presented_ = true;
  }
  if (isMinimized()) showNormal();
  QMainWindow::show();
  raise();
  activateWindow();
  followPairing();
}

void HostMainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Shown by the program (not the window system restoring it).
  if (!event->spontaneous()) appearing();
}

void HostMainWindow::appearing() {
  for (const auto& r : appearanceRequests()) actions_.request(r);
}

void HostMainWindow::followPairing() {
  const bool shown = isVisible() && pane_ == HostPane::pairing && last_.has_value();
  if (!shown) {
    pairingShown_ = false;
    return;
  }
  if (!pairingShown_) {
    pairingShown_ = true;
    pairing_->appeared(last_->host);
  } else {
    pairing_->changed(last_->host);
  }
}

void HostMainWindow::closeEvent(QCloseEvent* event) {
  if (trayAvailable_) {
    QMainWindow::closeEvent(event);
    return;
  }
  event->ignore();
  showMinimized();
}

HostShell::HostShell(ModelBridge& bridge, bool trayAvailable)
    : bridge_(bridge), trayAvailable_(trayAvailable) {
  auto chosen = [this](HostAction action, bool on) { this->chosen(action, on); };
  auto post = [this](std::function<void(HostProgram&)> action) { bridge_.post(std::move(action)); };
  auto checkAgain = [this] {
    bridge_.post([](HostProgram& program) {
      program.model().refreshPermissions();
      program.remoteUnlock().recheck();
    });
    checkSystem();
  };
  window_ = std::make_unique<HostMainWindow>(
      trayAvailable_, HostMainWindow::Actions{
                          .chosen = chosen,
                          .paneChosen = [this](std::optional<HostPane> pane) { paneChosen(pane); },
                          .request = [this](const ModelRequest& r) { request(r); },
                          .allow = [this](PermissionKind kind) { allow(kind); },
                          .checkAgain = checkAgain,
                          .post = post,
                      });
  settings_ = std::make_unique<SettingsWindow>(
      post, [this](PermissionKind kind) { allow(kind); }, checkAgain);
  // Back from the system's settings, the guide shows what changed there.
  QObject::connect(
      qApp, &QGuiApplication::applicationStateChanged, settings_.get(),
      [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive || !guide_ || !guide_->isVisible()) return;
        bridge_.post([](HostProgram& program) { program.model().refreshPermissions(); });
        checkSystem();
      });
  bridge_.onPermissionGuide = [this](PermissionGuide::Page page) {
    showGuide(page == PermissionGuide::Page::screenRecording ? PermissionKind::screenRecording
                                                             : PermissionKind::accessibility);
  };
  if (trayAvailable_) {
    trayMenu_ = std::make_unique<QMenu>();
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setToolTip("Halvix Host");
    tray_->setIcon(symbolIcon("desktopcomputer.trianglebadge.exclamationmark"));
    tray_->setContextMenu(trayMenu_.get());
    QObject::connect(
        tray_.get(), &QSystemTrayIcon::activated, trayMenu_.get(),
        [this](QSystemTrayIcon::ActivationReason reason) {
          if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            trayMenu_->popup(QCursor::pos());
        });
    tray_->show();
  }
  bridge_.listen([this](const HostViewState& state) { redraw(state); });
}

HostShell::~HostShell() {
  bridge_.onPermissionGuide = nullptr;
  checks_.waitForDone();
}

void HostShell::redraw(const HostViewState& state) {
  window_->show(state, navigation_);
  window_->drawPermissions(permissionFlags());
  settings_->draw(state, permissionFlags());
  if (guide_) guide_->follow(permissionFlags());
  if (tray_) {
    tray_->setIcon(symbolIcon(HostStatusPresentation::of(state.host).systemImage));
    updateMenu(*trayMenu_, trayItems_, hostMenuItems(state),
               [this](HostAction action, bool on) { chosen(action, on); });
  }
  if (firstState_) {
    firstState_ = false;
    if (showsMainWindowAtLaunch(state.host, trayAvailable_)) openMainWindow(navigation_.shown());
  }
}

void HostShell::paneChosen(std::optional<HostPane> pane) {
  // The pairing pane asks for a code itself when it appears.
  navigation_.pane = pane;
}

void HostShell::request(const ModelRequest& request) {
  switch (request.kind) {
    case ModelRequest::Kind::refreshPermissions:
      bridge_.post([](HostProgram& program) { program.model().refreshPermissions(); });
      checkSystem();
      return;
    case ModelRequest::Kind::refreshTailscale:
      bridge_.post([](HostProgram& program) { program.model().network().refreshTailscale(); });
      return;
    case ModelRequest::Kind::endSession:
      bridge_.post([](HostProgram& program) { program.model().endSession(); });
      return;
    case ModelRequest::Kind::revokeDevice:
      bridge_.post(
          [id = request.deviceID](HostProgram& program) { program.model().revokeDevice(id); });
      return;
  }
}

PermissionFlags HostShell::permissionFlags() const {
  const auto& state = bridge_.current();
  return hx::permissionFlags(state ? state->host : HostSnapshot{}, remoteUnlock_, codex_);
}

void HostShell::checkSystem() {
  QObject* context = settings_.get();
  checks_.start([this, context] {
    const bool remoteUnlock = SystemPermissionChecks{}.remoteUnlock();
    const bool codex = SystemPermissionChecks::codex();
    // The shell waits for this task before its windows go.
    QMetaObject::invokeMethod(
        context,
        [this, remoteUnlock, codex] {
          remoteUnlock_ = remoteUnlock;
          codex_ = codex;
          if (const auto& state = bridge_.current()) settings_->draw(*state, permissionFlags());
          window_->drawPermissions(permissionFlags());
          if (guide_) guide_->follow(permissionFlags());
        },
        Qt::QueuedConnection);
  });
}

void HostShell::showGuide(PermissionKind kind) {
  if (!guide_) {
    guide_ = std::make_unique<PermissionGuideDialog>([this] {
      bridge_.post([](HostProgram& program) {
        program.model().refreshPermissions();
        program.remoteUnlock().recheck();
      });
      checkSystem();
    });
  }
  guide_->present(kind, permissionFlags());
}

void HostShell::allow(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::screenRecording:
      bridge_.post([](HostProgram& program) { program.model().requestScreenRecording(); });
      return;
    case PermissionKind::accessibility:
      bridge_.post([](HostProgram& program) { program.model().requestAccessibility(); });
      return;
    case PermissionKind::remoteUnlock:
    case PermissionKind::codex:
      // Set up outside Halvix: the guide says how, and the facts are read again.
      showGuide(kind);
      checkSystem();
      return;
  }
}

void HostShell::openSettings() {
  if (const auto& state = bridge_.current()) settings_->draw(*state, permissionFlags());
  settings_->present();
  checkSystem();
}

void HostShell::bringForward() { openMainWindow(navigation_.shown()); }

void HostShell::openMainWindow(HostPane pane) {
  if (pane != navigation_.shown()) paneChosen(pane);
  window_->drawPermissions(permissionFlags());
  if (const auto& state = bridge_.current()) window_->show(*state, navigation_);
  window_->present();
}

void HostShell::chosen(HostAction action, bool on) {
  switch (action) {
    case HostAction::none:
      return;
    case HostAction::setRemoteAccess:
      bridge_.post([request = RemoteAccessSwitch::toggled(on)](HostProgram& program) {
        if (request == RemoteAccessSwitch::Request::start)
          program.model().start();
        else
          program.model().stop();
      });
      return;
    case HostAction::restartCodex:
      bridge_.post([](HostProgram& program) { program.restartCodexDesktop(); });
      return;
    case HostAction::endSession:
      bridge_.post([](HostProgram& program) { program.model().endSession(); });
      return;
    case HostAction::restoreDisplay:
      bridge_.post([](HostProgram& program) { program.model().restoreDisplay(); });
      return;
    case HostAction::showCode:
      openMainWindow(HostPane::pairing);
      return;
    case HostAction::openMainWindow:
    case HostAction::addService:
      openMainWindow(HostPane::overview);
      return;
    case HostAction::settings:
      openSettings();
      return;
    case HostAction::remoteUnlock:
      openSettings();
      settings_->showRemoteUnlock();
      return;
    case HostAction::quit:
      // The host is recorded as switched off before the process ends.
      bridge_.post([](HostProgram& program) {
        program.model().stop();
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
      });
      return;
  }
}

}  // namespace hx
