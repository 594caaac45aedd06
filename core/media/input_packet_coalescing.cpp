#include "core/media/input_packet_coalescing.h"

#include <cmath>

namespace hx {
namespace {

using Event = InputEvent;

// The changing phase of a scroll gesture; its steps are the only ones to merge.
constexpr std::int64_t scrollChanging = 2;

bool sameTarget(const InputPacket& earlier, const InputPacket& later) {
  return earlier.sessionID == later.sessionID && earlier.surfaceID == later.surfaceID &&
         earlier.sequence < later.sequence;
}

bool mergeableTouches(const Event::SimulatorTouch& a, const Event::SimulatorTouch& b) {
  return a.phase == SimulatorTouchPhase::moved && b.phase == SimulatorTouchPhase::moved &&
         a.secondPoint.has_value() == b.secondPoint.has_value();
}

std::optional<Event::Scroll> mergedScroll(const Event::Scroll& a, const Event::Scroll& b) {
  if (a.phase != scrollChanging || b.phase != scrollChanging) return std::nullopt;
  if (a.momentum != b.momentum || a.point != b.point) return std::nullopt;
  const double dx = a.dx + b.dx;
  const double dy = a.dy + b.dy;
  // Also false for NaN, so a merge never makes a scroll that validation refuses.
  const bool withinLimit =
      std::abs(dx) <= Event::maximumScrollDelta && std::abs(dy) <= Event::maximumScrollDelta;
  if (!withinLimit) return std::nullopt;
  return Event::Scroll{dx, dy, scrollChanging, b.momentum, b.point};
}

}  // namespace

std::optional<InputPacket> coalescing(const InputPacket& earlier, const InputPacket& later) {
  if (!sameTarget(earlier, later)) return std::nullopt;

  if (earlier.event.is<Event::Move>()) {
    if (later.event.is<Event::Move>()) return later;
    return std::nullopt;
  }
  if (const auto* a = earlier.event.get<Event::SimulatorTouch>()) {
    const auto* b = later.event.get<Event::SimulatorTouch>();
    if (b != nullptr && mergeableTouches(*a, *b)) return later;
    return std::nullopt;
  }
  if (const auto* a = earlier.event.get<Event::Scroll>()) {
    const auto* b = later.event.get<Event::Scroll>();
    if (b == nullptr) return std::nullopt;
    auto scroll = mergedScroll(*a, *b);
    if (!scroll) return std::nullopt;
    InputPacket merged = later;
    merged.event = *scroll;
    return merged;
  }
  return std::nullopt;
}

}  // namespace hx
