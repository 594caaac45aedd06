#include "core/protocol/desktop_media_snapshot.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

TEST(DesktopMediaSnapshot, TransportModeIsDirectOnlyWithoutRelay) {
  using Type = std::optional<std::string>;
  struct Case {
    Type local, remote;
    std::optional<DesktopTransportMode> expected;
  };
  const Case cases[] = {
      {"host", "srflx", DesktopTransportMode::direct},
      {"prflx", "host", DesktopTransportMode::direct},
      {"relay", "host", std::nullopt},
      {"host", "relay", std::nullopt},
      {"host", std::nullopt, std::nullopt},
      {std::nullopt, "host", std::nullopt},
  };
  for (const Case& c : cases) {
    DesktopMediaSnapshot s{.direction = "send"};
    s.localCandidateType = c.local;
    s.remoteCandidateType = c.remote;
    EXPECT_EQ(s.transportMode(), c.expected)
        << c.local.value_or("-") << " / " << c.remote.value_or("-");
  }
}

TEST(DesktopMediaSnapshot, Json) {
  EXPECT_EQ(encodeJson(DesktopMediaSnapshot{.direction = "receive"}), R"({"direction":"receive"})");
  EXPECT_THROW(decodeJson<DesktopMediaSnapshot>(R"({"width":10})"), DecodeError);
  EXPECT_EQ(decodeJson<DesktopMediaSnapshot>(
                R"({"direction":"send","width":null,"codec":null,"encoder":null,"extra":[1]})"),
            DesktopMediaSnapshot{.direction = "send"});
  EXPECT_THROW(decodeJson<DesktopMediaSnapshot>(R"({"direction":"send","frames":"3"})"),
               DecodeError);

  DesktopMediaSnapshot full{
      .direction = "send",
      .selectedPairID = "CP1",
      .localCandidateType = "host",
      .remoteCandidateType = "srflx",
      .relayProtocol = "udp",
      .width = 1920,
      .height = 1080,
      .packetsLost = -2,
      .packetsSent = 1000,
      .jitterMS = 1.5,
      .frames = 600,
      .videoBytes = std::numeric_limits<std::uint64_t>::max(),
      .framesDropped = 1,
      .availableOutgoingMbps = 12.5,
      .sendQueueMS = 0.25,
      .encoder = DesktopEncoderSnapshot{.generation = 1, .propertyStatus = {{"reservoir", 0}}},
      .jitterBufferMS = 20,
      .nackCount = 3,
      .pliCount = 4,
      .retransmittedBytes = 5,
      .fecPacketsReceived = 6,
      .targetBitrateMbps = 8,
      .codec = "video/H265",
      .codecImplementation = "x265",
      .codecTimeMS = 9.5,
      .qualityLimitation = "bandwidth",
      .addressFamily = "IPv4",
      .frameDelivery = FrameDeliverySnapshot{60, 17.0, 33.0},
      .captureToEncoderQueueMS = 0};
  const Json j = toJson(full);
  EXPECT_EQ(j.size(), 29u);
  EXPECT_EQ(j["encoder"]["propertyStatus"]["reservoir"], 0);
  EXPECT_EQ(j["frameDelivery"]["uniqueFrames"], 60);
  EXPECT_EQ(decodeJson<DesktopMediaSnapshot>(encodeJson(full)), full);

  full.jitterMS = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(encodeJson(full), EncodeError);
}

}  // namespace
}  // namespace hx
