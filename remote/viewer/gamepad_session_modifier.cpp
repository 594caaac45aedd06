#include "remote/viewer/gamepad_session_modifier.h"

namespace hx {

GamepadSessionModifier::GamepadSessionModifier(EventLoop& loop, Parts parts)
    : loop_(loop),
      point_(std::move(parts.point)),
      send_(std::move(parts.send)),
      mapper_(parts.storage, parts.controllers),
      nextTick_(loop.now()) {
  schedule();
}

GamepadSessionModifier::~GamepadSessionModifier() = default;

void GamepadSessionModifier::setWindowActive(bool active) {
  if (windowActive_ == active) return;
  windowActive_ = active;
  release();
}

void GamepadSessionModifier::setSessionActive(bool active) {
  if (sessionActive_ == active) return;
  sessionActive_ = active;
  release();
}

void GamepadSessionModifier::setShowing(bool showing) {
  if (showing_ == showing) return;
  showing_ = showing;
  release();
}

void GamepadSessionModifier::tick() {
  mapper_.poll(windowActive_ && sessionActive_ && !showing_, point_(), send_);
}

void GamepadSessionModifier::release() { mapper_.releaseHeld(point_(), send_); }

void GamepadSessionModifier::schedule() {
  // Deadlines follow each other by the interval, so a late tick does not
  // push every later one back.
  nextTick_ += std::chrono::duration_cast<MonotonicTime::duration>(kTickInterval);
  if (nextTick_ < loop_.now()) nextTick_ = loop_.now();
  timer_ = loop_.runAt(nextTick_, [this] {
    schedule();
    tick();
  });
}

}  // namespace hx
