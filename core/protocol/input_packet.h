#pragma once

#include <cstdint>
#include <optional>

#include "core/codec/json_fwd.h"
#include "core/codec/uuid.h"
#include "core/protocol/input_event.h"

namespace hx {

// One input event on its way from a device to the host, with the numbers the
// host uses to drop stale, repeated and misdirected packets.
struct InputPacket {
  Uuid sessionID;
  // Increasing per sender. The host keeps one high-water mark for moves and
  // one for everything else, both starting at 0, so each series starts at 1.
  std::uint64_t sequence = 0;
  InputEvent event;
  // The capture surface the sender aimed at; absent matches only absent.
  std::optional<Uuid> surfaceID;
  // On a button or scroll: the latest move this packet follows.
  std::optional<std::uint64_t> pointerSequence;
  // When the packet counts as issued, in seconds on the host's uptime clock.
  std::optional<double> hostTime;

  Json toJson() const;
  static InputPacket fromJson(const Json& json);
  friend bool operator==(const InputPacket&, const InputPacket&) = default;
};

}  // namespace hx
