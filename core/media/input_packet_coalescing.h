#pragma once

#include <optional>

#include "core/protocol/input_packet.h"

namespace hx {

// The packet that stands for a waiting packet (`earlier`) and the one that
// arrived after it (`later`), or nothing when both must be kept. Only pointer
// moves, moved touches and changing scrolls of one session and surface merge,
// so a backlog skips stale positions without ever reordering or losing a
// button, key, text or release. The result carries the later packet's
// numbers, so ordering and freshness see one packet with the newest sequence.
std::optional<InputPacket> coalescing(const InputPacket& earlier, const InputPacket& later);

}  // namespace hx
