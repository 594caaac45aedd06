#include "core/protocol/desktop_media_snapshot.h"

#include "core/codec/json_codec.h"

namespace hx {

std::optional<DesktopTransportMode> DesktopMediaSnapshot::transportMode() const {
  if (!localCandidateType || !remoteCandidateType) return std::nullopt;
  if (*localCandidateType == "relay" || *remoteCandidateType == "relay") return std::nullopt;
  return DesktopTransportMode::direct;
}

Json DesktopMediaSnapshot::toJson() const {
  return JsonObjectWriter()
      .put("direction", direction)
      .put("selectedPairID", selectedPairID)
      .put("localCandidateType", localCandidateType)
      .put("remoteCandidateType", remoteCandidateType)
      .put("relayProtocol", relayProtocol)
      .put("width", width)
      .put("height", height)
      .put("packetsLost", packetsLost)
      .put("packetsSent", packetsSent)
      .put("jitterMS", jitterMS)
      .put("frames", frames)
      .put("videoBytes", videoBytes)
      .put("framesDropped", framesDropped)
      .put("availableOutgoingMbps", availableOutgoingMbps)
      .put("sendQueueMS", sendQueueMS)
      .put("encoder", encoder)
      .put("jitterBufferMS", jitterBufferMS)
      .put("nackCount", nackCount)
      .put("pliCount", pliCount)
      .put("retransmittedBytes", retransmittedBytes)
      .put("fecPacketsReceived", fecPacketsReceived)
      .put("targetBitrateMbps", targetBitrateMbps)
      .put("codec", codec)
      .put("codecImplementation", codecImplementation)
      .put("codecTimeMS", codecTimeMS)
      .put("qualityLimitation", qualityLimitation)
      .put("addressFamily", addressFamily)
      .put("frameDelivery", frameDelivery)
      .put("captureToEncoderQueueMS", captureToEncoderQueueMS)
      .take();
}

DesktopMediaSnapshot DesktopMediaSnapshot::fromJson(const Json& json) {
  JsonObjectReader r(json, "DesktopMediaSnapshot");
  return DesktopMediaSnapshot{
      .direction = r.required<std::string>("direction"),
      .selectedPairID = r.optional<std::string>("selectedPairID"),
      .localCandidateType = r.optional<std::string>("localCandidateType"),
      .remoteCandidateType = r.optional<std::string>("remoteCandidateType"),
      .relayProtocol = r.optional<std::string>("relayProtocol"),
      .width = r.optional<std::int64_t>("width"),
      .height = r.optional<std::int64_t>("height"),
      .packetsLost = r.optional<std::int64_t>("packetsLost"),
      .packetsSent = r.optional<std::int64_t>("packetsSent"),
      .jitterMS = r.optional<double>("jitterMS"),
      .frames = r.optional<std::int64_t>("frames"),
      .videoBytes = r.optional<std::uint64_t>("videoBytes"),
      .framesDropped = r.optional<std::int64_t>("framesDropped"),
      .availableOutgoingMbps = r.optional<double>("availableOutgoingMbps"),
      .sendQueueMS = r.optional<double>("sendQueueMS"),
      .encoder = r.optional<DesktopEncoderSnapshot>("encoder"),
      .jitterBufferMS = r.optional<double>("jitterBufferMS"),
      .nackCount = r.optional<std::int64_t>("nackCount"),
      .pliCount = r.optional<std::int64_t>("pliCount"),
      .retransmittedBytes = r.optional<std::int64_t>("retransmittedBytes"),
      .fecPacketsReceived = r.optional<std::int64_t>("fecPacketsReceived"),
      .targetBitrateMbps = r.optional<double>("targetBitrateMbps"),
      .codec = r.optional<std::string>("codec"),
      .codecImplementation = r.optional<std::string>("codecImplementation"),
      .codecTimeMS = r.optional<double>("codecTimeMS"),
      .qualityLimitation = r.optional<std::string>("qualityLimitation"),
      .addressFamily = r.optional<std::string>("addressFamily"),
      .frameDelivery = r.optional<FrameDeliverySnapshot>("frameDelivery"),
      .captureToEncoderQueueMS = r.optional<double>("captureToEncoderQueueMS"),
  };
}

}  // namespace hx
