#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/codec/base64.h"
#include "core/codec/uuid.h"

namespace hx {

// Turns frames received on the chat data channel back into whole messages,
// bounding what half-received messages may hold: at most 32 of them, each at
// most 16 MiB, and together at most maxPendingBytes. Owned by one channel;
// not thread-safe.
class ChatChannelAssembler {
 public:
  // The most bytes of incomplete messages kept per channel: room for two
  // messages of the largest size in flight at once. Without it a peer could
  // pin 32 x 16 MiB by starting messages it never finishes; beyond it the
  // oldest incomplete messages are dropped, as when a 33rd one begins.
  static constexpr std::uint64_t maxPendingBytes = 32 * 1024 * 1024;

  // The whole message when this frame completes one; nothing for a chunk of a
  // message still incomplete or a repeated chunk. Throws
  // ConnectionFault::invalidMessage for a malformed frame; a refused frame
  // never disturbs the other messages.
  std::optional<Bytes> ingest(Bytes frame);
  // Drops every incomplete message.
  void reset();

  std::size_t pendingCount() const { return pending_.size(); }
  std::uint64_t pendingBytes() const { return pendingBytes_; }
  bool isPending(const Uuid& messageID) const { return pending_.contains(messageID); }

 private:
  struct PendingMessage {
    std::uint32_t total = 0;
    // Whole frames, kept as received so that no chunk is copied twice.
    std::map<std::uint32_t, Bytes> parts;
    std::uint64_t totalBytes = 0;
  };

  void remove(const Uuid& id);

  std::unordered_map<Uuid, PendingMessage> pending_;
  std::vector<Uuid> order_;  // oldest first
  std::uint64_t pendingBytes_ = 0;
};

}  // namespace hx
