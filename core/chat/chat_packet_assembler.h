#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/time.h"
#include "core/chat/chat_packet.h"
#include "core/codec/uuid.h"

namespace hx {

// The "workspacePart" packets that carry the JSON bytes of one larger packet,
// in offset order under one new request id; none for an empty input or one
// over ChatPacketFragment::maxPacketBytes.
std::vector<ChatPacket> workspaceParts(ByteView innerPacket);

// Rebuilds packets that a peer sent in "workspacePart" fragments. Everything it
// holds comes from the peer, so it is bounded: pieces must arrive in order
// without gaps or repeats, at most maxPartials packets are in progress, each
// at most ChatPacketFragment::maxPacketBytes, and a partial untouched for
// `expiry` is dropped. Any violation drops what was received for that request
// without an answer. Only the workspace result kinds are handed back.
class ChatPacketAssembler {
 public:
  static constexpr std::size_t maxPartials = 8;
  static constexpr Seconds expiry{30.0};

  // The completed inner packet, if this fragment completes one of an accepted
  // kind. `now` is the monotonic clock: a wall clock may jump.
  std::optional<ChatPacket> ingest(const ChatPacket& packet, MonotonicTime now);

  std::size_t pendingCount() const { return partials_.size(); }

 private:
  struct Partial {
    Bytes bytes;
    std::int64_t total = 0;
    MonotonicTime updated;
  };

  std::map<Uuid, Partial> partials_;
};

}  // namespace hx
