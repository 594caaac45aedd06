#include "remote/viewer/qt/desktop_viewer_window.h"

#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QScreen>
#include <QVBoxLayout>

#include <map>
#include <optional>

#include "remote/viewer/qt/desktop_surface_events.h"
#include "remote/viewer/qt/desktop_video_surface.h"
#include "remote/viewer/qt/gamepad_mapping_page.h"
#include "remote/viewer/qt/remote_lock_button.h"
#include "remote/viewer/qt/remote_unlock_prompt.h"
#include "remote/viewer/qt/viewer_window_placement.h"

namespace hx {
namespace {

QToolButton* toolButton(const char* title, const char* icon, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setText(title);
  button->setObjectName(title);
  button->setAccessibleName(title);
  button->setIcon(QIcon::fromTheme(icon));
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

// Where each computer's viewer window was left when it closed, while this
// program runs (GUI thread only).
std::map<std::string, ViewerWindowPlace>& lastPlaces() {
  static std::map<std::string, ViewerWindowPlace> places;
  return places;
}

}  // namespace

DesktopViewerWindow::DesktopViewerWindow(const std::string& computerName, QWidget* parent) : QWidget(parent) {
  setWindowTitle(QString::fromStdString(computerName));
  setObjectName("desktopViewer");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(4, 2, 4, 2);
  auto* controller = toolButton(kController, "input-gaming", this);
  terminal_ = toolButton(kTerminal, "utilities-terminal", this);
  terminal_->hide();
  toolbar->addWidget(controller);
  toolbar->addWidget(terminal_);
  lock_ = new RemoteLockButton(this);
  lock_->onLock = [this] {
    if (onLock) onLock();
  };
  toolbar->addWidget(lock_);
  toolbar->addStretch(1);
  layout->addLayout(toolbar);

  surface_ = new DesktopVideoSurface(this);
  surface_->setMinimumSize(320, 180);
  layout->addWidget(surface_, 1);
  events_ = new DesktopSurfaceEvents(*surface_, [this](const InputEvent& event) {
    if (onInput) onInput(event);
  });
  status_ = new QLabel(this);
  status_->setObjectName("viewerStatus");
  status_->setAccessibleName("Connection");
  status_->setContentsMargins(8, 4, 8, 4);
  layout->addWidget(status_);
  placeOnScreen(computerName);

  connect(controller, &QToolButton::clicked, this, [this] { openMapping(); });
  connect(terminal_, &QToolButton::clicked, this, [this] {
    if (onTerminal) onTerminal();
  });
}

DesktopViewerWindow::~DesktopViewerWindow() {
  // The surface's release as it goes reaches no one any more.
  onInput = nullptr;
  onActive = nullptr;
  onGamepadShowing = nullptr;
  onUnlockAnswer = nullptr;
}

void DesktopViewerWindow::showStatus(const std::string& text) { status_->setText(QString::fromStdString(text)); }

void DesktopViewerWindow::showTerminalButton(bool shown) { terminal_->setVisible(shown); }

void DesktopViewerWindow::showAccess(bool unlockPrompt, bool lockButton) {
  lock_->setVisible(lockButton);
  // A state sent before the model heard the answer still asks: the prompt
  // stays closed until the model took it back.
  if (answered_) {
    if (unlockPrompt) return;
    answered_ = false;
  }
  const bool shown = prompt_ != nullptr && prompt_->isVisible();
  if (unlockPrompt == shown) return;
  if (!unlockPrompt) {
    prompt_->withdraw();
    return;
  }
  if (prompt_ == nullptr) {
    prompt_ = new RemoteUnlockPrompt(this);
    prompt_->onAnswer = [this](bool unlock) {
      answered_ = true;
      if (onUnlockAnswer) onUnlockAnswer(unlock);
    };
  }
  prompt_->open();
}

void DesktopViewerWindow::showGamepad(const GamepadPageState& state) {
  gamepad_ = state;
  if (page_ != nullptr) page_->showState(state);
}

void DesktopViewerWindow::openMapping() {
  if (mapping_ == nullptr) {
    mapping_ = new QDialog(this);
    mapping_->setObjectName("gamepadMapping");
    mapping_->setWindowTitle(GamepadMappingPageModel::kTitle);
    mapping_->setFixedSize(kMappingWidth, kMappingHeight);
    auto* layout = new QVBoxLayout(mapping_);
    page_ = new GamepadMappingPage(mapping_);
    layout->addWidget(page_, 1);
    auto* buttons = new QDialogButtonBox(mapping_);
    auto* done = buttons->addButton(GamepadMappingPageModel::kDone, QDialogButtonBox::AcceptRole);
    done->setObjectName("gamepadDone");
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, mapping_, &QDialog::accept);
    // "Done", Escape and the window's close button all end the sheet here.
    connect(mapping_, &QDialog::finished, this, [this] {
      if (onGamepadShowing) onGamepadShowing(false);
    });
    page_->onProfile = [this](const GamepadProfile& profile) {
      if (onGamepadProfile) onGamepadProfile(profile);
    };
    page_->onSelect = [this](const std::string& identifier) {
      if (onGamepadSelect) onGamepadSelect(identifier);
    };
  }
  page_->showState(gamepad_);
  if (mapping_->isVisible()) return;
  if (onGamepadShowing) onGamepadShowing(true);
  mapping_->open();
}

void DesktopViewerWindow::placeOnScreen(const std::string& computerName) {
  computerName_ = computerName;
  std::optional<ViewerWindowPlace> last;
  if (const auto found = lastPlaces().find(computerName); found != lastPlaces().end()) last = found->second;
  // The screen it was left on while that is still there, else the one a new
  // window opens on.
  QScreen* screen = last ? QGuiApplication::screenAt(last->frame.center()) : nullptr;
  if (screen == nullptr) screen = this->screen();
  if (screen == nullptr) {
    resize(kPreferredWidth, kPreferredHeight);
    return;
  }
  const ViewerWindowPlace place =
      placeViewerWindow(last, QSize(kPreferredWidth, kPreferredHeight), screen->availableGeometry());
  resize(place.size);
  // A top-level window's position is its frame's.
  move(place.frame.topLeft());
}

void DesktopViewerWindow::closeEvent(QCloseEvent* event) {
  // Its size as the person left it, not as maximised or full screen.
  const QRect own = isMaximized() || isFullScreen() ? normalGeometry() : geometry();
  const QMargins frame(geometry().left() - frameGeometry().left(), geometry().top() - frameGeometry().top(),
                       frameGeometry().right() - geometry().right(),
                       frameGeometry().bottom() - geometry().bottom());
  lastPlaces()[computerName_] = {own.marginsAdded(frame), own.size()};
  if (onClose) onClose();
  event->accept();
}

void DesktopViewerWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && onActive) onActive(isActiveWindow());
}

}  // namespace hx
