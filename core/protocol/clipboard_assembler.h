#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/codec/uuid.h"
#include "core/protocol/clipboard_chunk.h"
#include "core/protocol/clipboard_content.h"

namespace hx {

// Puts the chunks of one clipboard transfer back together, in any order, under
// the transfer's byte limit and a deadline, and cuts contents into chunks on
// the sending side. One transfer at a time: a chunk of another transfer, or
// any chunk after the deadline, starts a new one and drops what was held.
//
// `now` is on the caller's one monotonic clock.
class ClipboardAssembler {
 public:
  // Chunk sizes: the most one chunk may carry, and the smallest a sender cuts.
  static constexpr std::int64_t maximumChunkBytes = 24576;
  static constexpr std::int64_t minimumChunkBytes = 4096;
  // How long a transfer may take from its first chunk.
  static constexpr std::chrono::seconds textDeadline{15};
  static constexpr std::chrono::seconds filesDeadline{120};

  // Adds a chunk. Returns the content once the transfer is complete (and the
  // assembler idle again), nothing while chunks are missing. Throws
  //  - ConnectionFault::invalidMessage for a chunk whose count, index or size is
  //    out of range, leaving the transfer in progress as it was;
  //  - ConnectionFault::invalidMessage when the chunk's count or kind differs
  //    from its transfer's, or it repeats an index with other bytes, and
  //    oversizedMessage when the transfer exceeds its byte limit; both drop
  //    the transfer;
  //  - for a completed transfer, invalidMessage when its bytes cannot be
  //    read, or the fault of the content rule it breaks.
  std::optional<ClipboardContent> appendContent(const ClipboardChunk& chunk, MonotonicTime now);

  // appendContent() for peers that send only text: a completed file transfer
  // throws ConnectionFault::invalidMessage.
  std::optional<std::string> append(const ClipboardChunk& chunk, MonotonicTime now);

  // Drops the transfer in progress.
  void reset();

  // The chunks of one new transfer of `content`, `chunkBytes` each (clamped to
  // 4096...24576; the last may be shorter; an empty text still makes one).
  // Throws the content's rule fault; for files above the peer's limit
  // ConnectionFault::unavailable("Files exceed the <N> MiB limit."); for a
  // payload above ProtocolLimits::clipboardTransferBytes oversizedMessage.
  static std::vector<ClipboardChunk> splitContent(const ClipboardContent& content,
                                                  std::int64_t chunkBytes,
                                                  std::int64_t peerFileByteLimit);
  static std::vector<ClipboardChunk> split(const std::string& text, std::int64_t chunkBytes);

  bool assembling() const { return transfer_.has_value(); }

 private:
  void start(const ClipboardChunk& chunk, MonotonicTime now);

  std::optional<Uuid> transfer_;
  std::map<std::int64_t, Bytes> chunks_;
  std::int64_t count_ = 0;
  std::int64_t byteCount_ = 0;
  bool files_ = false;
  MonotonicTime deadline_;  // of the transfer held, if any
};

}  // namespace hx
