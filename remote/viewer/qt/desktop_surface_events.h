#pragma once

#include <QObject>

#include <functional>
#include <optional>

#include "core/protocol/input_event.h"
#include "platform/input/keyboard_map.h"
#include "remote/viewer/desktop_surface_input.h"

namespace hx {

class DesktopVideoSurface;

// The person's pointer, wheel and keys on a video surface, turned into the
// session's input events: it watches the surface's events (the surface takes
// the keyboard focus and follows the pointer) and hands each event to
// `send` on the GUI thread. Keys are named by their X keycode's unshifted
// symbol in the local keyboard map, read again whenever the surface gains
// focus. Losing focus or hiding the surface releases everything on the host.
class DesktopSurfaceEvents : public QObject {
 public:
  DesktopSurfaceEvents(DesktopVideoSurface& surface, std::function<void(const InputEvent&)> send);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void sizes();

  DesktopVideoSurface& surface_;
  DesktopSurfaceInput input_;
  std::optional<KeyboardMap> keys_;
  // Something was sent since the last release: a second focus loss in a row
  // sends nothing.
  bool engaged_ = false;
};

}  // namespace hx
