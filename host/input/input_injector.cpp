#include "host/input/input_injector.h"

#include <cmath>
#include <limits>

#include "common/input/input_key_table.h"
#include "core/codec/unicode_text.h"
#include "core/media/input_packet_coalescing.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/input_freshness.h"
#include "platform/runtime/event_loop.h"

namespace hx {
namespace {

constexpr KeyModifiers kNamedModifiers = KeyModifiers::shift | KeyModifiers::control | KeyModifiers::option |
                                         KeyModifiers::command | KeyModifiers::capsLock;
// The chord that copies on this desktop; the remote user's copy is watched
// for it.
constexpr KeyModifiers kCopyChord = KeyModifiers::control;
constexpr std::uint16_t kUsageC = 6;
constexpr std::uint16_t kUsageX = 27;

input::MouseButton buttonKind(std::int64_t index) {
  if (index == 0) return input::MouseButton::left;
  if (index == 1) return input::MouseButton::right;
  return input::MouseButton::other;
}

// The gesture phase as the desktop's bit: ended and cancelled move up.
std::int64_t scrollPhaseBit(std::int64_t phase) {
  switch (phase) {
    case 3:
      return 4;
    case 4:
      return 8;
    default:
      return phase;
  }
}

std::int32_t wholePixels(double v) {
  constexpr double kLimit = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(v, -kLimit, kLimit));
}

}  // namespace

std::shared_ptr<InputInjector> InputInjector::create(EventLoop& delivery, std::shared_ptr<input::EventSink> sink,
                                                     std::shared_ptr<display::DisplayGeometry> displays,
                                                     Options options) {
  return std::shared_ptr<InputInjector>(
      new InputInjector(delivery, std::move(sink), std::move(displays), std::move(options)));
}

InputInjector::InputInjector(EventLoop& delivery, std::shared_ptr<input::EventSink> sink,
                             std::shared_ptr<display::DisplayGeometry> displays, Options options)
    : delivery_(delivery),
      sink_(std::move(sink)),
      displays_(std::move(displays)),
      sessionID_(options.sessionID),
      displayID_(options.displayID),
      ledger_(options.sessionID),
      requiresFreshInput_(options.requiresFreshInput),
      options_(std::move(options)),
      marker_(options_.marker) {
  if (!options_.now) options_.now = [] { return MonotonicClock::now(); };
}

InputInjector::~InputInjector() {
  std::lock_guard lock(stateLock_);
  if (!closed_) dropPendingAndRelease();
}

void InputInjector::enqueue(InputPacket packet) {
  std::lock_guard lock(stateLock_);
  if (closed_) return;
  std::optional<InputPacket> merged;
  if (!pending_.empty()) merged = coalescing(pending_.back(), packet);
  if (merged) {
    pending_.back() = std::move(*merged);
  } else {
    if (pending_.size() >= kPendingLimit) {
      // Replaying a long backlog would act on stale input: drop it all and
      // lift whatever it held down.
      dropPendingAndRelease();
      return;
    }
    pending_.push_back(std::move(packet));
  }
  if (!draining_) {
    draining_ = true;
    delivery_.post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->drain();
    });
  }
}

void InputInjector::drain() {
  std::unique_lock lock(stateLock_);
  while (!pending_.empty() && !closed_) {
    InputPacket packet = std::move(pending_.front());
    pending_.pop_front();
    try {
      deliverLocked(packet);
    } catch (const std::exception&) {
      // The fast road has nobody to tell: the fault ends what was queued.
      dropPendingAndRelease();
    }
    // Between packets the lock is free, so the receiving thread can enqueue.
    lock.unlock();
    lock.lock();
  }
  draining_ = false;
}

void InputInjector::deliver(const InputPacket& packet) {
  std::lock_guard lock(stateLock_);
  deliverLocked(packet);
}

void InputInjector::deliverLocked(const InputPacket& packet) {
  if (closed_) return;
  if (packet.sessionID != sessionID_) throw ConnectionFault::staleSession();
  if (packet.surfaceID != surfaceID_) return;
  if (!InputFreshness::accepts(packet, requiresFreshInput_, options_.now())) {
    dropPendingAndRelease();
    return;
  }
  if (packet.event.is<InputEvent::ReleaseAll>()) {
    InputLedger before = ledger_;
    if (ledger_.accept(packet)) releaseHeld(before.release());
    return;
  }
  if (!ledger_.accept(packet)) return;
  ++delivered_;
  if (simulator_) {
    applySimulator(packet.event);
    return;
  }
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InputEvent::Move>) applyMove(e);
        if constexpr (std::is_same_v<E, InputEvent::Button>) applyButton(e);
        if constexpr (std::is_same_v<E, InputEvent::Scroll>) applyScroll(e);
        if constexpr (std::is_same_v<E, InputEvent::Key>) applyKey(e);
        if constexpr (std::is_same_v<E, InputEvent::Text>) applyText(e);
      },
      packet.event.value);
}

std::optional<display::DisplayRect> InputInjector::displayBounds() {
  if (const auto d = displays_->display(displayID_)) return d->bounds;
  return std::nullopt;
}

input::DesktopPoint InputInjector::map(const display::DisplayRect& bounds, NormalizedPoint p) const {
  const double w = std::max(double(bounds.width) - 1, 0.0);
  const double h = std::max(double(bounds.height) - 1, 0.0);
  return {bounds.x + p.x * w, bounds.y + p.y * h};
}

void InputInjector::post(const input::InjectedEvent& event) { sink_->post(event); }

void InputInjector::applyMove(const InputEvent::Move& move) {
  // Without the display there is nowhere to put the pointer.
  const auto bounds = displayBounds();
  if (!bounds) return;
  std::optional<input::MouseButton> dragging;
  if (!downButtons_.empty()) dragging = buttonKind(*downButtons_.begin());
  post(input::PointerMoved{map(*bounds, move.point), dragging, modifiers_, marker_});
}

void InputInjector::applyButton(const InputEvent::Button& button) {
  if (button.down) {
    downButtons_.insert(button.index);
  } else {
    downButtons_.erase(button.index);
  }
  // A display that went away still gets its buttons released, where the
  // pointer is.
  const auto bounds = displayBounds();
  const input::DesktopPoint at = bounds ? map(*bounds, button.point) : sink_->pointerLocation();
  post(input::ButtonChanged{buttonKind(button.index), button.down, at, button.clicks, modifiers_, marker_});
}

void InputInjector::applyScroll(const InputEvent::Scroll& scroll) {
  const double x = scrollRemainderX_ + scroll.dx;
  const double y = scrollRemainderY_ + scroll.dy;
  const double wholeX = std::trunc(x);
  const double wholeY = std::trunc(y);
  scrollRemainderX_ = x - wholeX;
  scrollRemainderY_ = y - wholeY;
  std::optional<input::DesktopPoint> at;
  if (scroll.point) {
    if (const auto bounds = displayBounds()) {
      at = map(*bounds, *scroll.point);
      post(input::PointerMoved{*at, std::nullopt, modifiers_, marker_});
    }
  }
  post(input::WheelScrolled{wholePixels(wholeY), wholePixels(wholeX), scrollPhaseBit(scroll.phase),
                            scroll.momentum.value_or(0), at, modifiers_, marker_});
  if (scroll.phase == 3 || scroll.phase == 4 || scroll.momentum == 3) scrollRemainderX_ = scrollRemainderY_ = 0;
}

void InputInjector::applyKey(const InputEvent::Key& key) {
  modifiers_ = key.modifiers & kNamedModifiers;
  const auto sym = InputKeyTable::keysym(key.hid);
  if (!sym) return;
  const bool copyOrCut = key.hid == kUsageC || key.hid == kUsageX;
  if (key.down && !key.isRepeat && copyOrCut && (key.modifiers - KeyModifiers::capsLock) == kCopyChord &&
      options_.onCopy) {
    options_.onCopy(options_.changeCount ? options_.changeCount() : 0);
  }
  post(input::KeyChanged{*sym, key.down, InputKeyTable::changesFlags(key.hid), key.isRepeat, modifiers_, marker_});
}

void InputInjector::applyText(const InputEvent::Text& text) {
  if (text.text.empty()) return;
  std::u16string units = Unicode::toUtf16(text.text);
  post(input::TextTyped{units, true, marker_});
  post(input::TextTyped{std::move(units), false, marker_});
}

void InputInjector::applySimulator(const InputEvent& event) {
  SimulatorTouchChannel* channel = simulator_->touchChannel();
  if (event.is<InputEvent::SimulatorHome>()) {
    endSimulatorPress();
    if (simulator_->isOnScreen() && channel) channel->pressHome();
    return;
  }
  const auto* touch = event.get<InputEvent::SimulatorTouch>();
  if (!touch) return;
  const bool began = touch->phase == SimulatorTouchPhase::began;
  if (began) {
    endSimulatorPress();
    if (!simulator_->isOnScreen()) return;
  } else if (!simulatorPress_) {
    return;
  }
  const auto first = simulator_->screenPoint(touch->point, !began);
  if (!first) return;
  std::optional<NormalizedPoint> second;
  if (touch->secondPoint) {
    second = simulator_->screenPoint(*touch->secondPoint, !began);
    if (!second) return;
  }
  const int phase = began ? 0 : touch->phase == SimulatorTouchPhase::moved ? 1 : 2;
  if (channel) {
    channel->sendPhase(phase, simulator_->digitizerPoint(*first),
                       second ? simulator_->digitizerPoint(*second) : NormalizedPoint{}, second.has_value());
  }
  if (phase == 2) {
    simulatorPress_.reset();
  } else {
    simulatorPress_.emplace(*first, second);
  }
}

void InputInjector::endSimulatorPress() {
  if (simulatorPress_ && simulator_) {
    if (SimulatorTouchChannel* channel = simulator_->touchChannel()) {
      const auto& [first, second] = *simulatorPress_;
      channel->sendPhase(2, simulator_->digitizerPoint(first),
                         second ? simulator_->digitizerPoint(*second) : NormalizedPoint{}, second.has_value());
    }
  }
  simulatorPress_.reset();
}

void InputInjector::dropPendingAndRelease() {
  pending_.clear();
  releaseHeld(ledger_.release());
}

void InputInjector::releaseHeld(const InputLedger::Held& held) {
  if (simulator_) {
    endSimulatorPress();
    return;
  }
  for (std::uint16_t usage : held.keys) {
    if (const auto sym = InputKeyTable::keysym(usage)) {
      post(input::KeyChanged{*sym, false, InputKeyTable::changesFlags(usage), false, {}, marker_});
    }
  }
  if (!modifiers_.isEmpty()) {
    post(input::KeyChanged{InputKeyTable::kKeysymSuperL, false, true, false, {}, marker_});
  }
  if (!held.buttons.empty()) {
    const input::DesktopPoint at = sink_->pointerLocation();
    for (std::int64_t index : held.buttons) {
      post(input::ButtonChanged{buttonKind(index), false, at, 1, {}, marker_});
    }
  }
  modifiers_ = {};
  downButtons_.clear();
  scrollRemainderX_ = scrollRemainderY_ = 0;
}

void InputInjector::releaseAll() {
  std::lock_guard lock(stateLock_);
  dropPendingAndRelease();
}

void InputInjector::setDisplay(std::uint32_t displayID) {
  std::lock_guard lock(stateLock_);
  dropPendingAndRelease();
  displayID_ = displayID;
}

void InputInjector::setSurface(Uuid surfaceID, std::shared_ptr<SimulatorTarget> simulator) {
  std::lock_guard lock(stateLock_);
  // Released against the old target, so nothing stays down there.
  dropPendingAndRelease();
  surfaceID_ = surfaceID;
  simulator_ = std::move(simulator);
}

void InputInjector::copySelection() {
  delivery_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->stateLock_);
    if (self->closed_ || self->simulator_) return;
    self->post(input::KeyChanged{InputKeyTable::kKeysymC, true, false, false, kCopyChord, self->marker_});
    self->post(input::KeyChanged{InputKeyTable::kKeysymC, false, false, false, kCopyChord, self->marker_});
  });
}

void InputInjector::close() {
  std::lock_guard lock(stateLock_);
  closed_ = true;
  dropPendingAndRelease();
}

bool InputInjector::isDigitizerInterrupted() const {
  std::lock_guard lock(stateLock_);
  if (!simulator_) return false;
  const SimulatorTouchChannel* channel = simulator_->touchChannel();
  return channel && channel->isInterrupted();
}

std::uint64_t InputInjector::pointerSequence() const {
  std::lock_guard lock(stateLock_);
  return ledger_.pointerSequence();
}

std::int64_t InputInjector::delivered() const {
  std::lock_guard lock(stateLock_);
  return delivered_;
}

std::size_t InputInjector::pendingCount() const {
  std::lock_guard lock(stateLock_);
  return pending_.size();
}

}  // namespace hx
