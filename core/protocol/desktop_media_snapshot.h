#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/json_fwd.h"
#include "core/protocol/desktop_encoder_snapshot.h"
#include "core/protocol/desktop_transport_mode.h"
#include "core/protocol/frame_delivery_snapshot.h"

namespace hx {

// The media detail of one direction of a desktop session, mostly taken from a
// WebRTC statistics report; counters are cumulative, times in milliseconds.
// `encoder`, `frameDelivery` and `captureToEncoderQueueMS` come from the
// host's own meters.
struct DesktopMediaSnapshot {
  std::string direction;  // "send" or "receive"
  std::optional<std::string> selectedPairID;
  std::optional<std::string> localCandidateType;
  std::optional<std::string> remoteCandidateType;
  std::optional<std::string> relayProtocol;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> packetsLost;
  std::optional<std::int64_t> packetsSent;
  std::optional<double> jitterMS;
  std::optional<std::int64_t> frames;
  std::optional<std::uint64_t> videoBytes;
  std::optional<std::int64_t> framesDropped;
  std::optional<double> availableOutgoingMbps;
  std::optional<double> sendQueueMS;  // per packet
  std::optional<DesktopEncoderSnapshot> encoder;
  std::optional<double> jitterBufferMS;  // per emitted frame
  std::optional<std::int64_t> nackCount;
  std::optional<std::int64_t> pliCount;
  std::optional<std::int64_t> retransmittedBytes;
  std::optional<std::int64_t> fecPacketsReceived;
  std::optional<double> targetBitrateMbps;
  std::optional<std::string> codec;  // MIME type
  std::optional<std::string> codecImplementation;
  std::optional<double> codecTimeMS;  // per frame
  std::optional<std::string> qualityLimitation;
  std::optional<std::string> addressFamily;  // "IPv4" or "IPv6"
  std::optional<FrameDeliverySnapshot> frameDelivery;
  std::optional<double> captureToEncoderQueueMS;

  // Direct when both candidate types are known and neither is a relay.
  std::optional<DesktopTransportMode> transportMode() const;

  Json toJson() const;
  static DesktopMediaSnapshot fromJson(const Json& json);
  friend bool operator==(const DesktopMediaSnapshot&, const DesktopMediaSnapshot&) = default;
};

}  // namespace hx
