#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "core/protocol/input_event.h"
#include "core/protocol/normalized_point.h"

namespace hx {

// The viewer's record of the pointer buttons it holds down, turning local
// presses and releases into button events. A drag that leaves the picture
// keeps its pointer at the nearest edge and still ends with a release there,
// so the host never keeps a button held that the user has let go.
class DesktopPointerState {
 public:
  // The point to send for a pointer at normalized (x, y): itself inside the
  // picture, clamped to its edge while dragging with a button held, otherwise
  // nothing. Changes nothing.
  std::optional<NormalizedPoint> point(double x, double y, bool dragging) const;

  // The button event for a local press or release, or nothing when there is
  // none to send (an unknown button, a release of a button not held, a press
  // outside the picture, a non-finite point). Clicks are clamped to 1...3.
  std::optional<InputEvent> button(std::int64_t index, bool down, double x, double y,
                                   std::int64_t clicks);

  void reset() { buttons_.clear(); }
  const std::set<std::int64_t>& buttons() const { return buttons_; }

 private:
  std::set<std::int64_t> buttons_;
};

}  // namespace hx
