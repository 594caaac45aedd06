#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/codec/base64.h"
#include "core/codec/uuid.h"

namespace hx::ChatChannelWire {

// The project-chat data channel and how one chat message is cut into frames
// that each fit one data-channel message.
//
// Whole-message frame: 0x01, then the message.
// Chunk frame: 0x02, the 16 bytes of the message identifier, the chunk index
// and the chunk count (each 4 bytes big-endian), then the chunk's data.

inline constexpr std::string_view channelLabel = "hx-chat-v1";
inline constexpr std::size_t chunkSize = 49152;
inline constexpr std::size_t maxMessageBytes = 16 * 1024 * 1024;
// The sender holds back frames while the channel reports more buffered.
inline constexpr std::uint64_t maxBufferedBytes = 1024 * 1024;
inline constexpr std::uint32_t maxChunksPerMessage = 512;
inline constexpr std::size_t maxConcurrentAssemblies = 32;

inline constexpr std::uint8_t wholeMessageFrame = 0x01;
inline constexpr std::uint8_t chunkFrame = 0x02;
inline constexpr std::size_t chunkHeaderSize = 25;

// The frames of one message in sending order: one whole-message frame up to
// chunkSize bytes (the empty message included), chunk frames beyond. Throws
// ConnectionFault::invalidMessage for a message over maxMessageBytes.
std::vector<Bytes> encodeFrames(std::span<const std::uint8_t> message, const Uuid& messageID);

}  // namespace hx::ChatChannelWire
