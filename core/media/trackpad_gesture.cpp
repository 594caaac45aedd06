#include "core/media/trackpad_gesture.h"

#include <algorithm>
#include <cmath>

namespace hx {
namespace {

using Action = TrackpadAction;

constexpr std::int64_t scrollBegan = 1;
constexpr std::int64_t scrollChanged = 2;
constexpr std::int64_t scrollEnded = 3;
constexpr std::int64_t scrollCancelled = 4;

// Update intervals are read as at least one frame of a 240 Hz display and at
// most 0.1 s, so that a stalled touch stream does not smear speeds.
constexpr double shortestInterval = 1.0 / 240;
constexpr double longestInterval = 0.1;
// Time constant of the scroll velocity's smoothing.
constexpr double scrollSmoothing = 0.04;

TrackpadPoint centroid(const TrackpadGesture::Touches& touches) {
  if (touches.empty()) return TrackpadPoint::zero();
  TrackpadPoint sum;
  for (const auto& [id, point] : touches) sum = sum + point;
  return sum / static_cast<double>(touches.size());
}

}  // namespace

std::optional<MonotonicTime> TrackpadGesture::holdDeadline() const {
  if (!mayBecomeLongPress()) return std::nullopt;
  return startTime_ + longPress;
}

bool TrackpadGesture::mayBecomeLongPress() const {
  return mode_ == Mode::pointer && contacts_.size() == 1 && travelled_ < tapTravel &&
         longPressToDrag;
}

TrackpadAction TrackpadGesture::releaseDrag() const {
  return Action::Button{.index = 0, .down = false, .clicks = dragClicks_};
}

std::vector<TrackpadAction> TrackpadGesture::begin(const Touches& touches, MonotonicTime time) {
  if (contacts_.empty()) {
    mode_ = Mode::pointer;
    pendingSecondaryTap_ = false;
    maximumTouches_ = 0;
    travelled_ = 0;
    startTime_ = time;
    scrollStarted_ = false;
    scrollVelocity_ = TrackpadPoint::zero();
  }
  for (const auto& [id, point] : touches) {
    contacts_[id] = point;
    origins_[id] = point;
  }
  maximumTouches_ = std::max(maximumTouches_, contacts_.size());

  if (contacts_.size() == 1 && maximumTouches_ == 1 && tapToClick && lastTapTime_ &&
      time - *lastTapTime_ < doubleTapInterval &&
      (contacts_.begin()->second - lastTapPoint_).length() < doubleTapDistance) {
    mode_ = Mode::drag;
    dragClicks_ = 2;
    lastTapTime_.reset();
    lastTime_ = time;
    return {Action::Button{.index = 0, .down = true, .clicks = 2}, Action::Feedback{}};
  }

  std::vector<TrackpadAction> actions;
  if (contacts_.size() == 2) {
    if (mode_ == Mode::drag) actions.push_back(releaseDrag());
    mode_ = Mode::scroll;
    origins_ = contacts_;
    travelled_ = 0;
    scrollVelocity_ = TrackpadPoint::zero();
    lastTapTime_.reset();
  } else if (contacts_.size() >= 3) {
    if (mode_ == Mode::drag) actions.push_back(releaseDrag());
    if (scrollStarted_) actions.push_back(Action::Scroll{.amount = {}, .phase = scrollCancelled});
    mode_ = Mode::ignored;
    scrollStarted_ = false;
    lastTapTime_.reset();
  }
  lastTime_ = time;
  return actions;
}

std::vector<TrackpadAction> TrackpadGesture::update(const Touches& touches, MonotonicTime time) {
  if (contacts_.empty()) return {};
  const TrackpadPoint before = centroid(contacts_);
  for (const auto& [id, point] : touches) {
    if (auto it = contacts_.find(id); it != contacts_.end()) it->second = point;
  }
  double elapsed = std::max(toSeconds(time - lastTime_), shortestInterval);
  lastTime_ = time;

  const TrackpadPoint delta = centroid(contacts_) - before;
  const double distance = delta.length();
  double spread = 0;
  for (const auto& [id, point] : contacts_) {
    if (auto origin = origins_.find(id); origin != origins_.end()) {
      spread = std::max(spread, (point - origin->second).length());
    }
  }
  elapsed = std::min(elapsed, longestInterval);
  travelled_ = std::max(travelled_ + distance, spread);

  switch (mode_) {
    case Mode::pointer:
    case Mode::drag:
      if (distance > 0) return {Action::Move{.delta = delta, .elapsed = elapsed}};
      return {};
    case Mode::ignored:
      return {};
    case Mode::scroll:
      break;
  }
  if (!(distance > 0 && (travelled_ >= scrollStart || scrollStarted_))) return {};
  // The first step carries the whole movement since the fingers landed.
  const std::int64_t phase = scrollStarted_ ? scrollChanged : scrollBegan;
  TrackpadPoint amount = scrollStarted_ ? delta : centroid(contacts_) - centroid(origins_);
  if (!naturalScrolling) amount = amount * -1.0;
  scrollStarted_ = true;
  const double blend = 1 - std::exp(-elapsed / scrollSmoothing);
  scrollVelocity_ = scrollVelocity_ + (amount / elapsed - scrollVelocity_) * blend;
  return {Action::Scroll{.amount = amount, .phase = phase}};
}

std::vector<TrackpadAction> TrackpadGesture::end(const std::set<TouchID>& lifted,
                                                 MonotonicTime time) {
  const bool liftsAny =
      std::ranges::any_of(lifted, [&](TouchID id) { return contacts_.contains(id); });
  if (contacts_.empty() || !liftsAny) return {};

  std::vector<TrackpadAction> actions;
  bool scrolled = scrollStarted_;
  switch (mode_) {
    case Mode::drag:
      actions.push_back(releaseDrag());
      break;
    case Mode::scroll:
      if (scrollStarted_) {
        actions.push_back(Action::Scroll{.amount = {}, .phase = scrollEnded});
        if (time - lastTime_ < momentumLiftWindow && scrollVelocity_.length() > momentumSpeed) {
          actions.push_back(Action::Momentum{.velocity = scrollVelocity_});
        }
      } else if (travelled_ < tapTravel) {
        pendingSecondaryTap_ = true;
      }
      break;
    case Mode::pointer:
    case Mode::ignored:
      break;
  }

  for (TouchID id : lifted) contacts_.erase(id);
  if (!contacts_.empty()) {
    // The fingers left behind do nothing until all have lifted.
    mode_ = Mode::ignored;
    scrollStarted_ = false;
    return actions;
  }

  const bool tap = time - startTime_ < tapDuration && travelled_ < tapTravel && tapToClick &&
                   (mode_ == Mode::pointer || (pendingSecondaryTap_ && !scrolled));
  if (tap) {
    const std::int64_t index = maximumTouches_ == 2 ? 1 : 0;
    actions.push_back(Action::Button{.index = index, .down = true, .clicks = 1});
    actions.push_back(Action::Button{.index = index, .down = false, .clicks = 1});
    actions.push_back(Action::Feedback{});
    if (maximumTouches_ != 2) {
      lastTapTime_ = time;
      lastTapPoint_ = centroid(origins_);
    }
  }
  origins_.clear();
  scrollStarted_ = false;
  maximumTouches_ = 0;
  return actions;
}

std::vector<TrackpadAction> TrackpadGesture::advance(MonotonicTime time) {
  if (!mayBecomeLongPress() || time < startTime_ + longPress) return {};
  mode_ = Mode::drag;
  dragClicks_ = 1;
  lastTapTime_.reset();
  return {Action::Button{.index = 0, .down = true, .clicks = 1}, Action::Feedback{}};
}

std::vector<TrackpadAction> TrackpadGesture::cancel() {
  std::vector<TrackpadAction> actions;
  if (!contacts_.empty()) {
    if (mode_ == Mode::drag) actions.push_back(releaseDrag());
    if (scrollStarted_) actions.push_back(Action::Scroll{.amount = {}, .phase = scrollCancelled});
  }
  contacts_.clear();
  origins_.clear();
  maximumTouches_ = 0;
  scrollStarted_ = false;
  mode_ = Mode::pointer;
  lastTapTime_.reset();
  return actions;
}

}  // namespace hx
