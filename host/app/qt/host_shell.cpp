#include "host/app/qt/host_shell.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "host/app/host_program.h"
#include "host/app/qt/model_bridge.h"
#include "host/app/qt/pairing_pane.h"
#include "host/app/qt/permission_widgets.h"
#include "host/app/qt/settings_window.h"
#include "host/model/host_model.h"

namespace hx {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

const char* colorName(HostStatusPresentation::Color color) {
  switch (color) {
    case HostStatusPresentation::Color::blue: return "#1565C0";
    case HostStatusPresentation::Color::green: return "#2E7D32";
    case HostStatusPresentation::Color::orange: return "#E65100";
    case HostStatusPresentation::Color::secondary: break;
  }
  return "palette(mid)";
}

constexpr int kPaneCount = 3;
const char* const kPaneTitles[kPaneCount] = {"Overview", "Pairing", "Devices"};

}  // namespace

void fillMenu(QMenu& menu, const std::vector<HostMenuItem>& items, const std::function<void(HostAction, bool)>& chosen) {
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

QIcon statusIcon(const std::string& systemImage) { return QIcon(":/icons/" + qs(systemImage) + ".xpm"); }

HostMainWindow::HostMainWindow(bool trayAvailable, std::function<void(HostAction, bool)> chosen,
                               std::function<void(HostPane)> paneChosen, Post post)
    : trayAvailable_(trayAvailable), chosen_(std::move(chosen)), paneChosen_(std::move(paneChosen)) {
  setObjectName(HostMainWindowSpec::kIdentifier);
  setWindowTitle(HostMainWindowSpec::kTitle);
  setMinimumSize(HostMainWindowSpec::kMinimumWidth, HostMainWindowSpec::kMinimumHeight);
  if (!trayAvailable_) hostMenu_ = menuBar()->addMenu("Halvix Host");
  macMenu_ = menuBar()->addMenu("Mac");

  auto* central = new QWidget;
  auto* row = new QHBoxLayout(central);
  sidebar_ = new QListWidget;
  for (const char* title : kPaneTitles) sidebar_->addItem(title);
  sidebar_->setFixedWidth(180);
  panes_ = new QStackedWidget;
  row->addWidget(sidebar_);
  row->addWidget(panes_, 1);

  auto* overview = new QWidget;
  auto* column = new QVBoxLayout(overview);
  auto* statusRow = new QHBoxLayout;
  statusIcon_ = new QLabel;
  status_ = new QLabel;
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  statusRow->addWidget(statusIcon_);
  statusRow->addWidget(status_, 1);
  column->addLayout(statusRow);
  remoteAccess_ = new QCheckBox("Remote access");
  column->addWidget(remoteAccess_);
  error_ = new QLabel;
  error_->setWordWrap(true);
  column->addWidget(error_);
  column->addStretch(1);
  panes_->addWidget(overview);

  // The model's requestPairingCode is renewInvitation here.
  pairing_ = new PairingPane([post] { post([](HostProgram& program) { program.model().renewInvitation(); }); },
                             [post] { post([](HostProgram& program) { program.model().start(); }); });
  panes_->addWidget(pairing_);

  devices_ = new QListWidget;
  panes_->addWidget(devices_);
  setCentralWidget(central);

  connect(remoteAccess_, &QCheckBox::toggled, this, [this](bool on) {
    if (!updating_) chosen_(HostAction::setRemoteAccess, on);
  });
  connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
    if (updating_ || row < 0) return;
    panes_->setCurrentIndex(row);
    pane_ = static_cast<HostPane>(row);
    paneChosen_(pane_);
    followPairing();
  });
}

void HostMainWindow::show(const HostViewState& state, const HostNavigation& navigation) {
  updating_ = true;
  const auto& host = state.host;
  const auto presentation = HostStatusPresentation::of(host);
  statusIcon_->setPixmap(statusIcon(presentation.systemImage).pixmap(16, 16));
  status_->setText(qs(presentation.text));
  status_->setStyleSheet(QString("color: %1").arg(colorName(presentation.color)));
  remoteAccess_->setChecked(RemoteAccessSwitch::isOn(host));
  remoteAccess_->setEnabled(hasValidServiceAddress(host) || remoteAccess_->isChecked());
  error_->setText(host.error ? qs(*host.error) : QString());
  devices_->clear();
  for (const auto& device : host.pairedDevices) devices_->addItem(qs(device.name));
  const int pane = static_cast<int>(navigation.shown());
  sidebar_->setCurrentRow(pane);
  panes_->setCurrentIndex(pane);
  pane_ = navigation.shown();
  last_ = state;
  followPairing();
  if (auto items = hostCommandItems(state); items != macItems_) {
    macItems_ = std::move(items);
    fillMenu(*macMenu_, macItems_, chosen_);
  }
  if (auto items = hostMenuItems(state); hostMenu_ && items != hostItems_) {
    hostItems_ = std::move(items);
    fillMenu(*hostMenu_, hostItems_, chosen_);
  }
  updating_ = false;
}

void HostMainWindow::present() {
  if (!presented_) {
    // Never restored from an earlier run: every run starts at this size.
    resize(HostMainWindowSpec::kWidth, HostMainWindowSpec::kHeight);
    presented_ = true;
  }
  if (isMinimized()) showNormal();
  QMainWindow::show();
  raise();
  activateWindow();
  followPairing();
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

HostShell::HostShell(ModelBridge& bridge, bool trayAvailable) : bridge_(bridge), trayAvailable_(trayAvailable) {
  auto chosen = [this](HostAction action, bool on) { this->chosen(action, on); };
  auto post = [this](std::function<void(HostProgram&)> action) { bridge_.post(std::move(action)); };
  window_ = std::make_unique<HostMainWindow>(trayAvailable_, chosen, [this](HostPane pane) { paneChosen(pane); },
                                             post);
  settings_ = std::make_unique<SettingsWindow>(
      post, [this](PermissionKind kind) { allow(kind); },
      [this] {
        bridge_.post([](HostProgram& program) { program.model().refreshPermissions(); });
        checkSystem();
      });
  // Back from the system's settings, the guide shows what changed there.
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, settings_.get(), [this](Qt::ApplicationState state) {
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
    tray_->setIcon(statusIcon("desktopcomputer.trianglebadge.exclamationmark"));
    tray_->setContextMenu(trayMenu_.get());
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, trayMenu_.get(),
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
  settings_->draw(state, permissionFlags());
  if (guide_) guide_->follow(permissionFlags());
  if (tray_) {
    tray_->setIcon(statusIcon(HostStatusPresentation::of(state.host).systemImage));
    if (auto items = hostMenuItems(state); items != trayItems_) {
      trayItems_ = std::move(items);
      fillMenu(*trayMenu_, trayItems_, [this](HostAction action, bool on) { chosen(action, on); });
    }
  }
  if (firstState_) {
    firstState_ = false;
    if (showsMainWindowAtLaunch(state.host, trayAvailable_)) openMainWindow(navigation_.shown());
  }
}

void HostShell::paneChosen(HostPane pane) {
  // The pairing pane asks for a code itself when it appears.
  navigation_.pane = pane;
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
          if (guide_) guide_->follow(permissionFlags());
        },
        Qt::QueuedConnection);
  });
}

void HostShell::showGuide(PermissionKind kind) {
  if (!guide_) {
    guide_ = std::make_unique<PermissionGuideDialog>([this] {
      bridge_.post([](HostProgram& program) { program.model().refreshPermissions(); });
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

void HostShell::openMainWindow(HostPane pane) {
  if (pane != navigation_.shown()) paneChosen(pane);
  if (const auto& state = bridge_.current()) window_->show(*state, navigation_);
  window_->present();
}

void HostShell::chosen(HostAction action, bool on) {
  switch (action) {
    case HostAction::none: return;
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
    case HostAction::endSession: bridge_.post([](HostProgram& program) { program.model().endSession(); }); return;
    case HostAction::restoreDisplay:
      bridge_.post([](HostProgram& program) { program.model().restoreDisplay(); });
      return;
    case HostAction::showCode: openMainWindow(HostPane::pairing); return;
    case HostAction::openMainWindow:
    case HostAction::addService: openMainWindow(HostPane::overview); return;
    case HostAction::settings: openSettings(); return;
    case HostAction::quit:
      // The host is recorded as switched off before the process ends.
      bridge_.post([](HostProgram& program) {
        program.model().stop();
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
      });
      return;
  }
}

}  // namespace hx
