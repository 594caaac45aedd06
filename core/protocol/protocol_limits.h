#pragma once

#include <cstdint>

namespace hx::ProtocolLimits {

// The protocol version this build speaks.
inline constexpr std::int64_t version = 1;
// Port assigned to direct signalling; the relay-based flows never open it.
inline constexpr std::uint16_t signalingPort = 47991;
// Largest encoded frame of a desktop-session channel; also the relay
// transport's cap on queued outgoing bytes.
inline constexpr std::int64_t frameBytes = 2 * 1024 * 1024;
// Largest clipboard text transfer.
inline constexpr std::int64_t clipboardBytes = 1024 * 1024;
// File limit assumed for a peer that states none.
inline constexpr std::int64_t legacyClipboardFileBytes = 16 * 1024 * 1024;
// Largest clipboard file content this build sends or accepts.
inline constexpr std::int64_t clipboardFileBytes = 32 * 1024 * 1024;
// Largest clipboard file transfer including per-file overhead.
inline constexpr std::int64_t clipboardTransferBytes = clipboardFileBytes + 128 * 1024;
// Largest message written to a WebRTC data channel in one send.
inline constexpr std::int64_t dataChannelBytes = 48 * 1024;

}  // namespace hx::ProtocolLimits
