#pragma once

// AV1 in RTP, as WebRTC peers send and receive it: the payloads of one
// temporal unit. GStreamer 1.22 has no AV1 payloader, so the engine cuts
// them itself.
//
// Each payload starts with the aggregation header (Z: the first element
// continues an OBU of the previous packet; Y: the last element continues
// in the next; W = 0: every element carries its LEB128 length; N: the
// first packet of a coded video sequence). Elements are OBUs without their
// size fields; temporal delimiters and tile lists are left out, as the
// format asks.

#include <cstddef>
#include <optional>
#include <vector>

#include "core/base/bytes.h"

namespace hx::webrtc {

// The payloads for `temporalUnit` (OBUs with size fields, as an encoder
// writes them), none longer than `maxPayload`; empty when the unit is not
// a sequence of well-formed OBUs or holds nothing to send.
// `startsSequence`: the unit is a key frame with a sequence header.
std::vector<Bytes> av1RtpPayloads(ByteView temporalUnit, std::size_t maxPayload,
                                  bool startsSequence);

// The receiving side: the temporal unit (a temporal delimiter, then the
// OBUs with their size fields, as a decoder reads it) of one frame's
// payloads in sequence order; absent when they do not make whole OBUs.
std::optional<Bytes> av1TemporalUnit(const std::vector<Bytes>& payloads);

}  // namespace hx::webrtc
