#include "remote/viewer/desktop_surface_input.h"

#include <algorithm>

#include "common/input/input_key_table.h"
#include "core/protocol/viewport_mapping.h"

namespace hx {

void DesktopSurfaceInput::setViewSize(double width, double height) {
  viewWidth_ = width;
  viewHeight_ = height;
}

void DesktopSurfaceInput::setDesktopSize(double width, double height) {
  desktopWidth_ = width;
  desktopHeight_ = height;
}

std::optional<NormalizedPoint> DesktopSurfaceInput::unbounded(double x, double y) const {
  return ViewportMapping::unbounded(x, y, viewWidth_, viewHeight_, desktopWidth_, desktopHeight_);
}

void DesktopSurfaceInput::pointerMoved(double x, double y) {
  const auto raw = unbounded(x, y);
  if (!raw) return;
  if (const auto point = pointer_.point(raw->x, raw->y, !pointer_.buttons().empty())) {
    send_(InputEvent::Move{*point});
  }
}

void DesktopSurfaceInput::button(std::int64_t index, bool down, double x, double y, std::int64_t clicks) {
  const auto raw = unbounded(x, y);
  if (!raw) return;
  if (auto event = pointer_.button(index, down, raw->x, raw->y, clicks)) send_(*event);
}

void DesktopSurfaceInput::wheel(double left, double up, double x, double y) {
  const auto point = ViewportMapping::normalized(x, y, viewWidth_, viewHeight_, desktopWidth_, desktopHeight_);
  if (!point) return;
  const auto pixels = [](double notches) {
    return std::clamp(notches * kPixelsPerNotch, -InputEvent::maximumScrollDelta, InputEvent::maximumScrollDelta);
  };
  send_(InputEvent::Scroll{.dx = pixels(left), .dy = pixels(up), .phase = 0, .momentum = std::nullopt, .point = point});
}

void DesktopSurfaceInput::key(std::uint32_t keysym, bool down, KeyModifiers modifiers, bool isRepeat) {
  const auto usage = InputKeyTable::hidUsage(keysym);
  if (!usage) return;
  send_(InputEvent::Key{.hid = *usage, .down = down, .modifiers = modifiers, .isRepeat = isRepeat});
}

void DesktopSurfaceInput::releaseAll() {
  pointer_.reset();
  send_(InputEvent::ReleaseAll{});
}

}  // namespace hx
