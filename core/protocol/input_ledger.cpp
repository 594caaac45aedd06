#include "core/protocol/input_ledger.h"

#include <algorithm>

#include "core/protocol/connection_fault.h"

namespace hx {

bool InputLedger::accept(const InputPacket& packet) {
  if (packet.sessionID != sessionID_) throw ConnectionFault::staleSession();
  // Before any sequence is looked at, so an invalid packet never uses one up.
  packet.event.validate();

  if (packet.event.is<InputEvent::Move>()) {
    if (packet.sequence <= pointerSequence_) return false;
    pointerSequence_ = packet.sequence;
    return true;
  }

  if (packet.sequence <= reliableSequence_) return false;
  reliableSequence_ = packet.sequence;

  // A button or a scroll at a point says which move it follows: later moves
  // numbered at or below it would drag the pointer back.
  const auto raisePointer = [&] {
    if (packet.pointerSequence) {
      pointerSequence_ = std::max(pointerSequence_, *packet.pointerSequence);
    }
  };
  if (const auto* button = packet.event.get<InputEvent::Button>()) {
    if (button->down) {
      held_.buttons.insert(button->index);
    } else {
      held_.buttons.erase(button->index);
    }
    raisePointer();
  } else if (const auto* scroll = packet.event.get<InputEvent::Scroll>()) {
    if (scroll->point) raisePointer();
  } else if (const auto* key = packet.event.get<InputEvent::Key>()) {
    if (key->down) {
      held_.keys.insert(key->hid);
    } else {
      held_.keys.erase(key->hid);
    }
  } else if (packet.event.is<InputEvent::ReleaseAll>()) {
    held_ = {};
  }
  return true;
}

InputLedger::Held InputLedger::release() { return std::exchange(held_, {}); }

}  // namespace hx
