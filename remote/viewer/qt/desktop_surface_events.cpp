#include "remote/viewer/qt/desktop_surface_events.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include "remote/viewer/qt/desktop_video_surface.h"

namespace hx {
namespace {

std::optional<std::int64_t> buttonIndex(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton:
      return 0;
    case Qt::RightButton:
      return 1;
    case Qt::MiddleButton:
      return 2;
    default:
      return std::nullopt;
  }
}

KeyModifiers modifiersOf(Qt::KeyboardModifiers qt) {
  KeyModifiers flags;
  if (qt & Qt::ShiftModifier) flags.insert(KeyModifiers::shift);
  if (qt & Qt::ControlModifier) flags.insert(KeyModifiers::control);
  if (qt & Qt::AltModifier) flags.insert(KeyModifiers::option);
  if (qt & Qt::MetaModifier) flags.insert(KeyModifiers::command);
  return flags;
}

// Qt counts a wheel in eighths of a degree, 120 to a notch.
constexpr double kEighthsPerNotch = 120;

}  // namespace

DesktopSurfaceEvents::DesktopSurfaceEvents(DesktopVideoSurface& surface, std::function<void(const InputEvent&)> send)
    : QObject(&surface), surface_(surface), input_([this, send = std::move(send)](const InputEvent& event) {
        engaged_ = !event.is<InputEvent::ReleaseAll>();
        send(event);
      }) {
  surface_.setMouseTracking(true);
  surface_.setFocusPolicy(Qt::StrongFocus);
  surface_.installEventFilter(this);
  keys_ = KeyboardMap::read();
}

void DesktopSurfaceEvents::sizes() {
  input_.setViewSize(surface_.width(), surface_.height());
  input_.setDesktopSize(surface_.desktopWidth(), surface_.desktopHeight());
}

bool DesktopSurfaceEvents::eventFilter(QObject* watched, QEvent* event) {
  if (watched != &surface_) return false;
  switch (event->type()) {
    case QEvent::MouseMove: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      sizes();
      input_.pointerMoved(mouse->position().x(), mouse->position().y());
      return true;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      const auto index = buttonIndex(mouse->button());
      if (!index) return false;
      if (event->type() != QEvent::MouseButtonRelease) surface_.setFocus(Qt::MouseFocusReason);
      sizes();
      // Qt sends the second press of a double click as its own event.
      const std::int64_t clicks = event->type() == QEvent::MouseButtonDblClick ? 2 : 1;
      input_.button(*index, event->type() != QEvent::MouseButtonRelease, mouse->position().x(),
                    mouse->position().y(), clicks);
      return true;
    }
    case QEvent::Wheel: {
      const auto* wheel = static_cast<QWheelEvent*>(event);
      sizes();
      input_.wheel(wheel->angleDelta().x() / kEighthsPerNotch, wheel->angleDelta().y() / kEighthsPerNotch,
                   wheel->position().x(), wheel->position().y());
      return true;
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      const auto* key = static_cast<QKeyEvent*>(event);
      // An automatic repeat comes as a release and a press: only the press goes.
      if (key->isAutoRepeat() && event->type() == QEvent::KeyRelease) return true;
      const auto symbol = keys_ ? keys_->unshifted(key->nativeScanCode()) : std::nullopt;
      if (symbol) {
        input_.key(*symbol, event->type() == QEvent::KeyPress, modifiersOf(key->modifiers()), key->isAutoRepeat());
      }
      // Every key goes to the remote desktop, Tab included.
      return true;
    }
    case QEvent::ShortcutOverride:
      // Keys go to the remote desktop, not to the window's shortcuts.
      event->accept();
      return true;
    case QEvent::FocusIn:
      keys_ = KeyboardMap::read();
      return false;
    case QEvent::FocusOut:
    case QEvent::Hide:
      if (engaged_) input_.releaseAll();
      return false;
    default:
      return false;
  }
}

}  // namespace hx
