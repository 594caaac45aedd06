#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/protocol/desktop_pointer_state.h"
#include "core/protocol/input_event.h"
#include "core/protocol/key_modifiers.h"

namespace hx {

// What the person does on the viewer's surface, as input events of the
// session. Positions are in the view's own coordinates; the desktop is shown
// scaled to fit and centred, and the bars around it take no input, except
// that a drag which left the picture keeps its pointer at the edge and is
// released there. Keys come as the unshifted key symbol of the local
// keyboard map and are sent by their USB HID usage; a key without one is
// dropped.
class DesktopSurfaceInput {
 public:
  using Send = std::function<void(const InputEvent&)>;
  // Pixels of one wheel notch, as the host's wheel counts them.
  static constexpr double kPixelsPerNotch = 50;

  explicit DesktopSurfaceInput(Send send) : send_(std::move(send)) {}

  void setViewSize(double width, double height);
  void setDesktopSize(double width, double height);

  void pointerMoved(double x, double y);
  // `index` 0 primary, 1 secondary, 2 middle.
  void button(std::int64_t index, bool down, double x, double y, std::int64_t clicks);
  // Wheel notches; positive `up` scrolls up, positive `left` scrolls left.
  void wheel(double left, double up, double x, double y);
  void key(std::uint32_t keysym, bool down, KeyModifiers modifiers, bool isRepeat);
  // Focus lost or the surface hidden: the host lets go of everything held.
  void releaseAll();

 private:
  std::optional<NormalizedPoint> unbounded(double x, double y) const;

  Send send_;
  DesktopPointerState pointer_;
  double viewWidth_ = 0;
  double viewHeight_ = 0;
  double desktopWidth_ = 0;
  double desktopHeight_ = 0;
};

}  // namespace hx
