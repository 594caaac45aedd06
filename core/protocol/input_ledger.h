#pragma once

#include <cstdint>
#include <set>

#include "core/codec/uuid.h"
#include "core/protocol/input_packet.h"

namespace hx {

// Decides, packet by packet, whether remote input belongs to this session, is
// well formed and comes in order, and remembers which keys and buttons the
// device holds down so that they can all be released. Moves and everything
// else are numbered in two separate lanes, so a burst of moves never pushes a
// key or button out of order.
class InputLedger {
 public:
  explicit InputLedger(Uuid sessionID) : sessionID_(sessionID) {}

  // True when the packet is to be applied; false for a stale or repeated one,
  // which is dropped silently. Throws ConnectionFault::staleSession for a packet
  // of another session and the event's own fault for an invalid event. The
  // ledger changes only when this returns true.
  bool accept(const InputPacket& packet);

  struct Held {
    std::set<std::uint16_t> keys;
    std::set<std::int64_t> buttons;
    friend bool operator==(const Held&, const Held&) = default;
  };
  // Everything held down, forgotten at once; the sequences stay as they are.
  Held release();

  const std::set<std::uint16_t>& pressedKeys() const { return held_.keys; }
  const std::set<std::int64_t>& pressedButtons() const { return held_.buttons; }
  // Highest accepted move, raised further by accepted buttons and scrolls.
  std::uint64_t pointerSequence() const { return pointerSequence_; }
  const Uuid& sessionID() const { return sessionID_; }

 private:
  Held held_;
  std::uint64_t reliableSequence_ = 0;
  std::uint64_t pointerSequence_ = 0;
  Uuid sessionID_;
};

}  // namespace hx
