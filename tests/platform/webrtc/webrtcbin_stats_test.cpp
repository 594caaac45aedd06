#include "platform/webrtc/webrtcbin_stats.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"

namespace hx::webrtc {
namespace {

using Values = DesktopRTCStatistic::Values;

// A sending webrtcbin's report as 1.22 writes it (trimmed to what matters):
// one video stream with its receiver report, the transport, its selected
// pair and the two candidates, filed with each other's type.
std::vector<DesktopRTCStatistic> sendingReport() {
  return {
      {"peer-connection-stats",
       "peer-connection",
       {{"data-channels-opened", 0}, {"timestamp", 1000.5}}},
      {"codec-stats-sink_0",
       "codec",
       {{"payload-type", 97},
        {"clock-rate", 90000},
        {"mime-type", "video/H264"},
        {"sdp-fmtp-line", "97 packetization-mode=1;profile-level-id=640c34"}}},
      {"rtp-outbound-stream-stats_1234",
       "outbound-rtp",
       {{"ssrc", 1234},
        {"codec-id", "codec-stats-sink_0"},
        {"transport-id", "transport-stats_dtls0"},
        {"kind", "video"},
        {"bytes-sent", 20325},
        {"packets-sent", 99},
        {"pli-count", 2},
        {"gst-rtpsource-stats", Json{{"octets-sent", 20325}}}}},
      {"rtp-remote-inbound-stream-stats_1234",
       "remote-inbound-rtp",
       {{"local-id", "rtp-outbound-stream-stats_1234"},
        {"ssrc", 1234},
        {"transport-id", "transport-stats_dtls0"},
        {"kind", "video"},
        {"packets-lost", 3},
        {"fraction-lost", 0.0},
        {"round-trip-time", 0.0044},
        {"gst-rtpsource-stats", Json{{"rb-jitter", 180}, {"clock-rate", 90000}}}}},
      {"transport-stats_dtls0",
       "transport",
       {{"selected-candidate-pair-id", "ice-candidate-pair_nice0"}}},
      {"ice-candidate-pair_nice0",
       "candidate-pair",
       {{"local-candidate-id", "ice-candidate-local_1_192.0.2.2_50000"},
        {"remote-candidate-id", "ice-candidate-remote_1_192.0.2.2_60000"}}},
      {"ice-candidate-local_1_192.0.2.2_50000",
       "remote-candidate",
       {{"address", "192.0.2.2"},
        {"port", 50000},
        {"candidate-type", "host"},
        {"protocol", "udp"}}},
      {"ice-candidate-remote_1_192.0.2.2_60000",
       "local-candidate",
       {{"address", "192.0.2.2"},
        {"port", 60000},
        {"candidate-type", "host"},
        {"protocol", "udp"}}},
  };
}

EngineCounters sendingCounters() {
  EngineCounters counters;
  counters.senders.push_back({1234, 90, 1920, 1080, 1.5});
  counters.channels.push_back({"control-v1", "", 1, DataChannelState::open, true, 4, 4000, 2, 300});
  counters.iceState = IceConnectionState::connected;
  return counters;
}

const DesktopRTCStatistic& entry(const std::vector<DesktopRTCStatistic>& report,
                                 std::string_view id) {
  for (const auto& e : report) {
    if (e.id == id) return e;
  }
  throw std::runtime_error("no entry " + std::string(id));
}

TEST(WebrtcbinStatsTest, MemberNamesBecomeCamelCase) {
  for (const auto& [from, to] :
       {std::pair{"bytes-sent", "bytesSent"},
        std::pair{"selected-candidate-pair-id", "selectedCandidatePairId"},
        std::pair{"ssrc", "ssrc"}, std::pair{"round-trip-time", "roundTripTime"}}) {
    EXPECT_EQ(w3cMemberName(from), to);
  }
}

TEST(WebrtcbinStatsTest, OutboundVideoGetsTheEncodersFiguresAndItsRemoteReport) {
  const auto report = w3cStatistics(sendingReport(), sendingCounters());
  const auto& outbound = entry(report, "rtp-outbound-stream-stats_1234");
  EXPECT_EQ(outbound.type, "outbound-rtp");
  EXPECT_EQ(outbound.integer("bytesSent"), 20325);
  EXPECT_EQ(outbound.integer("packetsSent"), 99);
  EXPECT_EQ(outbound.integer("pliCount"), 2);
  EXPECT_EQ(outbound.text("codecId"), "codec-stats-sink_0");
  EXPECT_EQ(outbound.text("transportId"), "transport-stats_dtls0");
  EXPECT_EQ(outbound.integer("framesEncoded"), 90);
  EXPECT_EQ(outbound.integer("framesSent"), 90);
  EXPECT_EQ(outbound.integer("frameWidth"), 1920);
  EXPECT_EQ(outbound.integer("frameHeight"), 1080);
  EXPECT_EQ(outbound.number("totalEncodeTime"), 1.5);
  EXPECT_EQ(outbound.text("remoteId"), "rtp-remote-inbound-stream-stats_1234");
  // webrtcbin's own debugging structures stay out.
  EXPECT_FALSE(outbound.values.contains("gstRtpsourceStats"));
  EXPECT_FALSE(outbound.values.contains("gst-rtpsource-stats"));

  const auto& remote = entry(report, "rtp-remote-inbound-stream-stats_1234");
  EXPECT_EQ(remote.text("localId"), "rtp-outbound-stream-stats_1234");
  EXPECT_EQ(remote.number("roundTripTime"), 0.0044);
  EXPECT_EQ(remote.integer("packetsLost"), 3);
  EXPECT_DOUBLE_EQ(*remote.number("jitter"), 0.002);  // 180 ticks of 90 kHz

  const auto& codec = entry(report, "codec-stats-sink_0");
  EXPECT_EQ(codec.text("mimeType"), "video/H264");
  EXPECT_EQ(codec.text("sdpFmtpLine"), "packetization-mode=1;profile-level-id=640c34");
  EXPECT_EQ(codec.integer("payloadType"), 97);
}

TEST(WebrtcbinStatsTest, TheSelectedPairIsSucceededWithTheRtcpRoundTripAndTheTransportsBytes) {
  const auto report = w3cStatistics(sendingReport(), sendingCounters());
  const auto& pair = entry(report, "ice-candidate-pair_nice0");
  EXPECT_EQ(pair.text("state"), "succeeded");
  EXPECT_EQ(pair.values.at("nominated"), true);
  EXPECT_EQ(pair.number("currentRoundTripTime"), 0.0044);
  EXPECT_EQ(pair.text("localCandidateId"), "ice-candidate-local_1_192.0.2.2_50000");
  // Media payload plus data-channel messages.
  EXPECT_EQ(pair.integer("bytesSent"), 20325 + 4000);
  EXPECT_EQ(pair.integer("bytesReceived"), 300);
  const auto& transport = entry(report, "transport-stats_dtls0");
  EXPECT_EQ(transport.integer("bytesSent"), 20325 + 4000);
  EXPECT_EQ(transport.text("selectedCandidatePairId"), "ice-candidate-pair_nice0");

  EXPECT_EQ(entry(report, "ice-candidate-local_1_192.0.2.2_50000").type, "local-candidate");
  EXPECT_EQ(entry(report, "ice-candidate-remote_1_192.0.2.2_60000").type, "remote-candidate");
  EXPECT_EQ(entry(report, "ice-candidate-local_1_192.0.2.2_50000").text("candidateType"), "host");
}

TEST(WebrtcbinStatsTest, WhileIceIsNotUpNoPairSucceeds) {
  for (const auto state : {IceConnectionState::new_, IceConnectionState::checking,
                           IceConnectionState::disconnected, IceConnectionState::failed}) {
    EngineCounters counters = sendingCounters();
    counters.iceState = state;
    const auto report = w3cStatistics(sendingReport(), counters);
    EXPECT_EQ(entry(report, "ice-candidate-pair_nice0").text("state"), "in-progress")
        << toString(state);
  }
}

TEST(WebrtcbinStatsTest, DataChannelsAreReportedFromTheEnginesCounts) {
  EngineCounters counters = sendingCounters();
  counters.channels.push_back(
      {"pointer-v2", "", std::nullopt, DataChannelState::closed, true, 0, 0, 0, 0});
  counters.channels.push_back({"bulk-v2", "", 5, DataChannelState::connecting, false, 0, 0, 0, 0});
  const auto report = w3cStatistics(sendingReport(), counters);
  const auto& control = entry(report, "data-channel-0");
  EXPECT_EQ(control.type, "data-channel");
  EXPECT_EQ(control.text("label"), "control-v1");
  EXPECT_EQ(control.text("state"), "open");
  EXPECT_EQ(control.integer("dataChannelIdentifier"), 1);
  EXPECT_EQ(control.integer("messagesSent"), 4);
  EXPECT_EQ(control.integer("bytesSent"), 4000);
  EXPECT_EQ(control.integer("messagesReceived"), 2);
  EXPECT_FALSE(entry(report, "data-channel-1").values.contains("dataChannelIdentifier"));
  const auto& connection = entry(report, "peer-connection-stats");
  EXPECT_EQ(connection.integer("dataChannelsOpened"), 2);
  EXPECT_EQ(connection.integer("dataChannelsClosed"), 1);
}

TEST(WebrtcbinStatsTest, ReceivedVideoGetsItsFramesAndItsCodec) {
  const std::vector<DesktopRTCStatistic> raw = {
      {"codec-stats-src_0", "codec", {}},
      {"rtp-inbound-stream-stats_99",
       "inbound-rtp",
       {{"ssrc", 99},
        {"codec-id", "codec-stats-src_0"},
        {"kind", "video"},
        {"bytes-received", 500},
        {"packets-received", 7},
        {"jitter", 0.0002},
        {"gst-rtpjitterbuffer-stats", Json{{"num-late", 2}}}}},
  };
  EngineCounters counters;
  counters.receivers.push_back({99, "src_0", "H265", 96, 12});
  const auto report = w3cStatistics(raw, counters);
  const auto& inbound = entry(report, "rtp-inbound-stream-stats_99");
  EXPECT_EQ(inbound.integer("framesDecoded"), 12);
  EXPECT_EQ(inbound.integer("framesReceived"), 12);
  EXPECT_EQ(inbound.integer("packetsDiscarded"), 2);
  EXPECT_EQ(inbound.number("jitter"), 0.0002);
  const auto& codec = entry(report, "codec-stats-src_0");
  EXPECT_EQ(codec.text("mimeType"), "video/H265");
  EXPECT_EQ(codec.integer("payloadType"), 96);
  EXPECT_EQ(codec.integer("clockRate"), 90000);
}

}  // namespace
}  // namespace hx::webrtc
