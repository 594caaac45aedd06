#include "core/media/desktop_statistics_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

using Report = std::vector<DesktopRTCStatistic>;
using Values = DesktopRTCStatistic::Values;

const std::string connecting = "Connecting\u2026";

// A report entry as a browser's getStats() lists it: "id", "type" and the
// members, all in one object.
DesktopRTCStatistic fromBrowser(const Json& entry) {
  Values values;
  for (const auto& [key, value] : entry.items()) {
    if (key != "id" && key != "type") values.emplace(key, value);
  }
  return {entry.at("id").get<std::string>(), entry.at("type").get<std::string>(),
          std::move(values)};
}

// One side of a loopback call in headless Chromium: a 640x360 canvas sent as
// VP8 beside an Opus tone, sampled twice about a second apart.
struct LoopbackSample {
  double time;
  Report send, receive;
};

std::vector<LoopbackSample> chromiumLoopback() {
  const Json fixture = parseJson(
      test::readFile(test::sourceRoot() / "tests/support/webrtc_stats/chromium_loopback.json"));
  std::vector<LoopbackSample> samples;
  for (const Json& sample : fixture.at("samples")) {
    LoopbackSample s{sample.at("time").get<double>(), {}, {}};
    for (const Json& entry : sample.at("send")) s.send.push_back(fromBrowser(entry));
    for (const Json& entry : sample.at("receive")) s.receive.push_back(fromBrowser(entry));
    samples.push_back(std::move(s));
  }
  return samples;
}

TEST(DesktopStatisticsReader, ChromiumLoopbackSendingSide) {
  const auto samples = chromiumLoopback();
  ASSERT_EQ(samples.size(), 2u);
  DesktopStatisticsReader reader;

  const SessionStatistics first = reader.read(samples[0].send, true, monotonicAt(samples[0].time));
  EXPECT_EQ(first.connection, "Local network");  // both ends on fd00::2
  EXPECT_DOUBLE_EQ(first.roundTripMS, 1.0);
  EXPECT_EQ(first.framesPerSecond, 0);
  EXPECT_EQ(first.bitrateMbps, 0);
  EXPECT_EQ(first.transportCounters, (std::vector<TrafficCounter>{{"T01", 245834, 4583}}));
  ASSERT_TRUE(first.media);
  EXPECT_EQ(first.media->codecTimeMS, std::nullopt);
  EXPECT_EQ(first.media->sendQueueMS, std::nullopt);

  const SessionStatistics second = reader.read(samples[1].send, true, monotonicAt(samples[1].time));
  const double seconds = samples[1].time - samples[0].time;
  EXPECT_EQ(second.connection, "Local network");
  EXPECT_NEAR(second.framesPerSecond, 30 / seconds, 1e-9);  // 91 -> 121 frames
  EXPECT_NEAR(second.bitrateMbps, 72445 * 8 / seconds / 1e6, 1e-9);
  EXPECT_EQ(second.transportCounters, (std::vector<TrafficCounter>{{"T01", 329910, 5401}}));
  EXPECT_FALSE(second.health || second.logicalDisplaySize);

  ASSERT_TRUE(second.media);
  const DesktopMediaSnapshot& m = *second.media;
  EXPECT_EQ(m.direction, "send");
  EXPECT_EQ(m.selectedPairID, "CPyGz0aNN/_pPSyGHg8");
  EXPECT_EQ(m.localCandidateType, "host");
  EXPECT_EQ(m.remoteCandidateType, "host");
  EXPECT_EQ(m.relayProtocol, std::nullopt);
  EXPECT_EQ(m.addressFamily, "IPv6");
  EXPECT_DOUBLE_EQ(*m.availableOutgoingMbps, 3.698666);
  EXPECT_EQ(m.width, 640);
  EXPECT_EQ(m.height, 360);
  EXPECT_EQ(m.frames, 121);
  EXPECT_EQ(m.videoBytes, 286682u);
  EXPECT_EQ(m.packetsSent, 321);
  EXPECT_EQ(m.packetsLost, 0);  // from the receiver's report on the stream
  EXPECT_NEAR(*m.jitterMS, 3.422, 1e-9);
  EXPECT_EQ(m.nackCount, 0);
  EXPECT_EQ(m.pliCount, 0);
  EXPECT_EQ(m.retransmittedBytes, 0);
  EXPECT_EQ(m.framesDropped, std::nullopt);  // a receiver's member
  EXPECT_EQ(m.fecPacketsReceived, std::nullopt);
  EXPECT_DOUBLE_EQ(*m.targetBitrateMbps, 1.7);  // the video's, not the audio's 32000
  EXPECT_EQ(m.codec, "video/VP8");
  EXPECT_EQ(m.codecImplementation, std::nullopt);  // Chromium keeps it to itself
  EXPECT_EQ(m.qualityLimitation, "none");
  EXPECT_NEAR(*m.codecTimeMS, (302.0 - 243.0) / 30, 1e-9);
  EXPECT_NEAR(*m.sendQueueMS, (4.731 - 4.607) / (321 - 245), 1e-9);
  EXPECT_EQ(m.jitterBufferMS, std::nullopt);
  EXPECT_FALSE(m.encoder || m.frameDelivery || m.captureToEncoderQueueMS);
  EXPECT_EQ(m.transportMode(), DesktopTransportMode::direct);
  EXPECT_NO_THROW(encodeJson(second));
}

TEST(DesktopStatisticsReader, ChromiumLoopbackReceivingSide) {
  const auto samples = chromiumLoopback();
  DesktopStatisticsReader reader;
  reader.read(samples[0].receive, false, monotonicAt(samples[0].time));
  const SessionStatistics stats =
      reader.read(samples[1].receive, false, monotonicAt(samples[1].time));
  const double seconds = samples[1].time - samples[0].time;

  EXPECT_EQ(stats.connection, "Local network");
  EXPECT_DOUBLE_EQ(stats.roundTripMS, 2.0);
  EXPECT_NEAR(stats.framesPerSecond, 30 / seconds, 1e-9);
  EXPECT_NEAR(stats.bitrateMbps, (286682 - 214237) * 8 / seconds / 1e6, 1e-9);
  EXPECT_EQ(stats.transportCounters, (std::vector<TrafficCounter>{{"T01", 5401, 327017}}));
  ASSERT_TRUE(stats.media);
  const DesktopMediaSnapshot& m = *stats.media;
  EXPECT_EQ(m.direction, "receive");
  EXPECT_EQ(m.selectedPairID, "CPrCkqVGET_t7mvd0xO");
  EXPECT_EQ(m.codec, "video/VP8");
  EXPECT_EQ(m.frames, 121);
  EXPECT_EQ(m.framesDropped, 0);
  EXPECT_EQ(m.videoBytes, 286682u);
  EXPECT_EQ(m.packetsLost, 0);  // the stream's own
  EXPECT_NEAR(*m.jitterMS, 3.0, 1e-9);
  EXPECT_NEAR(*m.jitterBufferMS, (774.885 - 591.617) / 30, 1e-9);
  EXPECT_NEAR(*m.codecTimeMS, (90.897 - 74.488) / 30, 1e-9);
  EXPECT_EQ(m.sendQueueMS, std::nullopt);
  EXPECT_EQ(m.packetsSent, std::nullopt);
  EXPECT_EQ(m.targetBitrateMbps, std::nullopt);
  EXPECT_NO_THROW(encodeJson(stats));
}

// ---- Hand-made reports for what a loopback call does not show ----

DesktopRTCStatistic video(std::string id, std::string type, Values values) {
  values.emplace("kind", "video");
  return {std::move(id), std::move(type), std::move(values)};
}

DesktopRTCStatistic outboundVideo(double bytes, double frames, Values more = {}) {
  more.emplace("bytesSent", bytes);
  more.emplace("framesEncoded", frames);
  return video("OV", "outbound-rtp", std::move(more));
}

DesktopRTCStatistic succeededPair(std::string id, Values more = {}) {
  more.emplace("state", "succeeded");
  more.emplace("localCandidateId", "L");
  more.emplace("remoteCandidateId", "R");
  return {std::move(id), "candidate-pair", std::move(more)};
}

DesktopRTCStatistic transport(std::string id, std::string pair) {
  return {std::move(id), "transport", {{"selectedCandidatePairId", std::move(pair)}}};
}

TEST(DesktopStatisticsReader, RatesFromConsecutiveSamples) {
  struct Step {
    double time, bytes, frames;
    double fps, mbps;
  };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"first read, then one second later",
       {{10, 1000000, 300, 0, 0}, {11, 1250000, 330, 30, 2.0}}},
      {"same time adds nothing, the next read rates against it",
       {{10, 1000000, 300, 0, 0}, {10, 1250000, 330, 0, 0}, {12, 1500000, 390, 30, 1.0}}},
      {"fewer bytes is a reset",
       {{10, 1000000, 300, 0, 0}, {11, 500, 330, 0, 0}, {12, 250500, 360, 30, 2.0}}},
      {"fewer frames is a reset",
       {{10, 1000000, 300, 0, 0}, {11, 1250000, 3, 0, 0}, {12, 1500000, 33, 30, 2.0}}},
      {"a clock that went backwards",
       {{10, 1000000, 300, 0, 0}, {9, 1250000, 330, 0, 0}, {9.5, 1250000, 345, 30, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopStatisticsReader reader;
    for (const Step& s : c.steps) {
      const auto stats = reader.read({outboundVideo(s.bytes, s.frames)}, true, monotonicAt(s.time));
      EXPECT_DOUBLE_EQ(stats.framesPerSecond, s.fps) << "at " << s.time;
      EXPECT_DOUBLE_EQ(stats.bitrateMbps, s.mbps) << "at " << s.time;
    }
  }
}

TEST(DesktopStatisticsReader, TwoVideoStreamsAddRatesAndTheLaterGivesTheDetails) {
  const auto report = [](double scale) {
    return Report{
        video("A", "outbound-rtp",
              {{"bytesSent", 100000 * scale},
               {"framesEncoded", 10 * scale},
               {"frameWidth", 1920},
               {"nackCount", 7},
               {"targetBitrate", 8000000},
               {"codecId", "C1"}}),
        {"C1", "codec", {{"mimeType", "video/H265"}}},
        video("B", "outbound-rtp",
              {{"bytesSent", 50000 * scale}, {"framesEncoded", 20 * scale}, {"frameWidth", 1280}}),
    };
  };
  DesktopStatisticsReader reader;
  reader.read(report(1), true, monotonicAt(0));
  const auto stats = reader.read(report(2), true, monotonicAt(1));
  EXPECT_DOUBLE_EQ(stats.framesPerSecond, 10 + 20);
  EXPECT_DOUBLE_EQ(stats.bitrateMbps, 0.8 + 0.4);
  EXPECT_EQ(stats.media->width, 1280);
  // The later stream lacks these: absent, not the earlier stream's.
  EXPECT_EQ(stats.media->nackCount, std::nullopt);
  EXPECT_EQ(stats.media->targetBitrateMbps, std::nullopt);
  // ...except the codec, which a stream without a codec id leaves as it was.
  EXPECT_EQ(stats.media->codec, "video/H265");
}

TEST(DesktopStatisticsReader, VideoStreamsByKindThenMediaType) {
  struct Case {
    std::string_view type;
    Values kind;
    bool sending;
    bool counted;
  };
  const Case cases[] = {
      {"outbound-rtp", {{"kind", "video"}}, true, true},
      {"outbound-rtp", {{"kind", "audio"}}, true, false},
      {"outbound-rtp", {{"kind", "audio"}, {"mediaType", "video"}}, true, false},
      {"outbound-rtp", {{"mediaType", "video"}}, true, true},
      {"outbound-rtp", {{"kind", 1}, {"mediaType", "video"}}, true, true},
      {"outbound-rtp", {}, true, false},
      {"inbound-rtp", {{"kind", "video"}}, true, false},
      {"inbound-rtp", {{"kind", "video"}}, false, true},
      {"outbound-rtp", {{"kind", "video"}}, false, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Values values = c.kind;
    values.emplace("bytesSent", 1000);
    values.emplace("bytesReceived", 1000);
    values.emplace("framesEncoded", 10);
    values.emplace("framesDecoded", 10);
    values.emplace("frameWidth", 800);
    const Report report{{"S", std::string(c.type), values}};
    DesktopStatisticsReader reader;
    const auto stats = reader.read(report, c.sending, monotonicAt(0));
    EXPECT_EQ(stats.media->width.has_value(), c.counted) << "case " << i;
  }
}

TEST(DesktopStatisticsReader, TransportsAndTheirCounters) {
  const DesktopRTCStatistic t1{"T1", "transport", {{"bytesSent", 10}, {"bytesReceived", 20}}};
  const DesktopRTCStatistic t2{"T2", "transport", {{"bytesSent", 30.9}, {"bytesReceived", -4}}};
  const DesktopRTCStatistic odd{"T3", "transport", {{"bytesSent", 1e30}, {"bytesReceived", "12"}}};
  constexpr auto int64Max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view name;
    Report report;
    std::vector<TrafficCounter> expected;
  };
  const Case cases[] = {
      {"no video: every transport",
       {t1, t2, odd},
       {{"T1", 10, 20}, {"T2", 30, 0}, {"T3", int64Max, 0}}},
      {"only the transports carrying video",
       {t1, t2, outboundVideo(1, 1, {{"transportId", "T2"}})},
       {{"T2", 30, 0}}},
      {"a stream naming no transport",
       {t1, outboundVideo(1, 1), t2},
       {{"T1", 10, 20}, {"T2", 30, 0}}},
      {"no transport", {outboundVideo(1, 1)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopStatisticsReader reader;
    const auto stats = reader.read(c.report, true, monotonicAt(0));
    EXPECT_EQ(stats.transportCounters, c.expected);
    ASSERT_TRUE(stats.media);
    EXPECT_EQ(stats.media->direction, "send");
  }
}

TEST(DesktopStatisticsReader, SelectedPairOnlyWhenTheTransportsAgreeAndChecksSucceeded) {
  const DesktopRTCStatistic local{
      "L", "local-candidate", {{"candidateType", "host"}, {"address", "192.168.1.2"}}};
  const DesktopRTCStatistic remote{
      "R", "remote-candidate", {{"candidateType", "host"}, {"ip", "192.168.1.3"}}};
  const auto pair =
      succeededPair("P", {{"currentRoundTripTime", 0.012}, {"availableOutgoingBitrate", 25000000}});
  struct Case {
    std::string_view name;
    Report report;
    bool selected;
  };
  const Case cases[] = {
      {"one transport, pair succeeded", {transport("T1", "P"), pair, local, remote}, true},
      {"two transports, same pair",
       {transport("T1", "P"), transport("T2", "P"), pair, local, remote},
       true},
      {"two transports, different pairs",
       {transport("T1", "P"), transport("T2", "Q"), pair, succeededPair("Q"), local, remote},
       false},
      {"pair still checking",
       {transport("T1", "P"),
        DesktopRTCStatistic{
            "P", "candidate-pair", {{"state", "in-progress"}, {"currentRoundTripTime", 0.012}}},
        local, remote},
       false},
      {"named pair missing", {transport("T1", "P"), local, remote}, false},
      {"named entry is not a pair",
       {transport("T1", "L"),
        DesktopRTCStatistic{"L", "local-candidate", {{"state", "succeeded"}}}},
       false},
      {"the first of two entries with one id counts",
       {transport("T1", "P"), DesktopRTCStatistic{"P", "candidate-pair", {{"state", "failed"}}},
        pair, local, remote},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopStatisticsReader reader;
    const auto stats = reader.read(c.report, true, monotonicAt(0));
    if (c.selected) {
      EXPECT_EQ(stats.connection, "Local network");
      EXPECT_DOUBLE_EQ(stats.roundTripMS, 12);
      EXPECT_EQ(stats.media->selectedPairID, "P");
      EXPECT_DOUBLE_EQ(*stats.media->availableOutgoingMbps, 25);
      EXPECT_EQ(stats.media->addressFamily, "IPv4");
    } else {
      EXPECT_EQ(stats.connection, connecting);
      EXPECT_EQ(stats.roundTripMS, 0);
      EXPECT_EQ(stats.media, DesktopMediaSnapshot{.direction = "send"});
    }
  }
}

TEST(DesktopStatisticsReader, ConnectionTextFromTheCandidates) {
  using Text = std::optional<std::string>;
  struct Candidate {
    Text type, address, relayProtocol;
  };
  const std::optional<Candidate> none;
  struct Case {
    std::optional<Candidate> local, remote;
    std::string connection;
    Text family;
  };
  const Case cases[] = {
      {Candidate{"relay", "203.0.113.5", "tls"}, Candidate{"srflx", "198.51.100.7", {}},
       "Relay \u00B7 TLS", "IPv4"},
      {Candidate{"relay", "203.0.113.5", "udp"}, Candidate{"relay", "198.51.100.7", "tcp"},
       "Relay \u00B7 UDP", "IPv4"},
      {Candidate{"host", "192.168.1.2", {}}, Candidate{"relay", "198.51.100.7", {}},
       "Relay \u00B7 Peer", "IPv4"},
      {Candidate{"host", "192.168.1.2", {}}, Candidate{"relay", "198.51.100.7", "udp"},
       "Relay \u00B7 UDP", "IPv4"},
      {Candidate{"relay", {}, {}}, none, "Relay \u00B7 Peer", {}},
      {Candidate{"host", "192.168.1.2", {}}, none, connecting, "IPv4"},
      {Candidate{"host", "192.168.1.2", {}}, Candidate{{}, "192.168.1.3", {}}, connecting, "IPv4"},
      {Candidate{"host", "100.101.102.103", {}}, Candidate{"host", "192.168.1.3", {}}, "Tailscale",
       "IPv4"},
      {Candidate{"srflx", "198.51.100.1", {}}, Candidate{"prflx", "fd7a:115c:a1e0::9", {}},
       "Tailscale", "IPv4"},
      {Candidate{"host", "192.168.1.2", {}}, Candidate{"host", "10.0.0.3", {}}, "Local network",
       "IPv4"},
      {Candidate{"host", "fe80::1%en0", {}}, Candidate{"host", "fd00::3", {}}, "Local network",
       "IPv6"},
      {Candidate{"srflx", "192.168.1.2", {}}, Candidate{"host", "192.168.1.3", {}}, "Peer to peer",
       "IPv4"},
      {Candidate{"host", "192.168.1.2", {}}, Candidate{"host", "198.51.100.7", {}}, "Peer to peer",
       "IPv4"},
      {Candidate{"host", {}, {}}, Candidate{"host", "192.168.1.3", {}}, "Peer to peer", {}},
  };
  const auto entry = [](std::string id, std::string type, const Candidate& c) {
    Values values;
    if (c.type) values.emplace("candidateType", *c.type);
    if (c.address) values.emplace("address", *c.address);
    if (c.relayProtocol) values.emplace("relayProtocol", *c.relayProtocol);
    return DesktopRTCStatistic{std::move(id), std::move(type), std::move(values)};
  };
  for (const Case& c : cases) {
    Report report{transport("T", "P"), succeededPair("P")};
    if (c.local) report.push_back(entry("L", "local-candidate", *c.local));
    if (c.remote) report.push_back(entry("R", "remote-candidate", *c.remote));
    DesktopStatisticsReader reader;
    const auto stats = reader.read(report, false, monotonicAt(0));
    const std::string where =
        c.local ? c.local->type.value_or("-") + "/" + c.local->address.value_or("-") : "-";
    EXPECT_EQ(stats.connection, c.connection) << where;
    EXPECT_EQ(stats.media->addressFamily, c.family) << where;
    EXPECT_EQ(stats.media->selectedPairID, "P");
  }
}

TEST(DesktopStatisticsReader, LossSourceOfAnOutboundStream) {
  const DesktopRTCStatistic named{
      "RI1", "remote-inbound-rtp", {{"packetsLost", 5}, {"jitter", 0.25}, {"localId", "other"}}};
  const DesktopRTCStatistic byLocalID{
      "RI2", "remote-inbound-rtp", {{"packetsLost", 9}, {"jitter", 0.5}, {"localId", "OV"}}};
  const DesktopRTCStatistic wrongType{"RI1", "remote-outbound-rtp", {{"packetsLost", 1}}};
  struct Case {
    std::string_view name;
    Report report;
    std::optional<std::int64_t> lost;
    std::optional<double> jitterMS;
  };
  const Case cases[] = {
      {"named by remoteId", {outboundVideo(1, 1, {{"remoteId", "RI1"}}), byLocalID, named}, 5, 250},
      {"found through its localId", {outboundVideo(1, 1), named, byLocalID}, 9, 500},
      {"remoteId naming another type",
       {outboundVideo(1, 1, {{"remoteId", "RI1"}}), wrongType, byLocalID},
       9,
       500},
      {"none", {outboundVideo(1, 1, {{"packetsLost", 3}}), named}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopStatisticsReader reader;
    const auto stats = reader.read(c.report, true, monotonicAt(0));
    EXPECT_EQ(stats.media->packetsLost, c.lost);
    EXPECT_EQ(stats.media->jitterMS, c.jitterMS);
  }
}

TEST(DesktopStatisticsReader, JitterBufferAverageSinceThePreviousSample) {
  struct Step {
    std::optional<double> delay, emitted;
    std::optional<double> expectedMS;
  };
  const Step steps[] = {
      {1.0, 100, std::nullopt},                                     // first sample
      {1.6, 130, 20.0},         {1.6, 130, std::nullopt},           // nothing emitted
      {2.2, 160, 20.0},         {2.5, std::nullopt, std::nullopt},  // the entry is dropped...
      {2.8, 190, std::nullopt},                            // ...so this is a first sample again
      {3.1, 200, 30.0},         {2.0, 210, std::nullopt},  // delay went backwards
      {2.5, 220, 50.0},
  };
  DesktopStatisticsReader reader;
  double time = 0;
  for (const Step& s : steps) {
    Values values{{"bytesReceived", 1000 * time}, {"framesDecoded", 30 * time}};
    if (s.delay) values.emplace("jitterBufferDelay", *s.delay);
    if (s.emitted) values.emplace("jitterBufferEmittedCount", *s.emitted);
    const auto stats = reader.read({video("IV", "inbound-rtp", values)}, false, monotonicAt(time));
    if (s.expectedMS) {
      ASSERT_TRUE(stats.media->jitterBufferMS) << "at " << time;
      EXPECT_NEAR(*stats.media->jitterBufferMS, *s.expectedMS, 1e-9) << "at " << time;
    } else {
      EXPECT_EQ(stats.media->jitterBufferMS, std::nullopt) << "at " << time;
    }
    ++time;
  }
}

TEST(DesktopStatisticsReader, PerFrameAndPerPacketTimes) {
  struct Step {
    Values values;
    std::optional<double> codecMS, queueMS;
  };
  const Step steps[] = {
      {{{"totalEncodeTime", 1.0},
        {"framesEncoded", 100},
        {"totalPacketSendDelay", 0.5},
        {"packetsSent", 1000}},
       std::nullopt,
       std::nullopt},
      {{{"totalEncodeTime", 1.5},
        {"framesEncoded", 150},
        {"totalPacketSendDelay", 0.7},
        {"packetsSent", 1100}},
       10.0,
       2.0},
      // nothing encoded or sent since
      {{{"totalEncodeTime", 1.5},
        {"framesEncoded", 150},
        {"totalPacketSendDelay", 0.7},
        {"packetsSent", 1100}},
       std::nullopt,
       std::nullopt},
      // the times are missing: remembered as 0, so the next sample counts
      // every second spent so far
      {{{"framesEncoded", 160}, {"packetsSent", 1200}}, std::nullopt, std::nullopt},
      {{{"totalEncodeTime", 1.7},
        {"framesEncoded", 170},
        {"totalPacketSendDelay", 0.9},
        {"packetsSent", 1300}},
       170.0,
       9.0},
  };
  DesktopStatisticsReader reader;
  double time = 0;
  for (const Step& s : steps) {
    Values values = s.values;
    values.emplace("bytesSent", 1000 * (time + 1));
    const auto stats = reader.read({video("OV", "outbound-rtp", values)}, true, monotonicAt(time));
    const auto near = [&](std::optional<double> got, std::optional<double> expected) {
      if (!expected) return !got.has_value();
      return got && std::abs(*got - *expected) < 1e-9;
    };
    EXPECT_TRUE(near(stats.media->codecTimeMS, s.codecMS))
        << "at " << time << ": " << stats.media->codecTimeMS.value_or(-1);
    EXPECT_TRUE(near(stats.media->sendQueueMS, s.queueMS))
        << "at " << time << ": " << stats.media->sendQueueMS.value_or(-1);
    ++time;
  }
}

TEST(DesktopStatisticsReader, StreamsThatLeaveAreForgotten) {
  DesktopStatisticsReader reader;
  const auto withTimes = [](double bytes, double frames, double encode) {
    return outboundVideo(bytes, frames,
                         {{"totalEncodeTime", encode},
                          {"jitterBufferDelay", encode},
                          {"jitterBufferEmittedCount", frames}});
  };
  reader.read({withTimes(1000, 10, 0.1)}, true, monotonicAt(0));
  reader.read({}, true, monotonicAt(1));  // the stream left the report
  auto stats = reader.read({withTimes(3000, 30, 0.3)}, true, monotonicAt(2));
  EXPECT_EQ(stats.framesPerSecond, 0);
  EXPECT_EQ(stats.media->codecTimeMS, std::nullopt);
  EXPECT_EQ(stats.media->jitterBufferMS, std::nullopt);

  // A stream without its frame counter drops its samples too.
  reader.read({video("OV", "outbound-rtp", {{"bytesSent", 4000}, {"totalEncodeTime", 0.4}})}, true,
              monotonicAt(3));
  stats = reader.read({withTimes(5000, 50, 0.5)}, true, monotonicAt(4));
  EXPECT_EQ(stats.framesPerSecond, 0);
  EXPECT_EQ(stats.media->codecTimeMS, std::nullopt);
  stats = reader.read({withTimes(6000, 60, 0.6)}, true, monotonicAt(5));
  EXPECT_DOUBLE_EQ(stats.framesPerSecond, 10);
  EXPECT_NEAR(*stats.media->codecTimeMS, 10, 1e-9);
}

TEST(DesktopStatisticsReader, CodecFromTheNamedCodecEntry) {
  const DesktopRTCStatistic h265{"C1", "codec", {{"mimeType", "video/H265"}}};
  const auto stream = [](std::string id, Values values) {
    values.emplace("frameWidth", 1);
    return video(std::move(id), "outbound-rtp", std::move(values));
  };
  struct Case {
    std::string_view name;
    Report report;
    std::optional<std::string> codec;
  };
  const Case cases[] = {
      {"named", {stream("A", {{"codecId", "C1"}}), h265}, "video/H265"},
      {"named entry missing", {stream("A", {{"codecId", "C9"}}), h265}, std::nullopt},
      {"named entry without a MIME type",
       {stream("A", {{"codecId", "C2"}}), DesktopRTCStatistic{"C2", "codec", {}}},
       std::nullopt},
      {"a later stream without a codec id keeps it",
       {stream("A", {{"codecId", "C1"}}), stream("B", {}), h265},
       "video/H265"},
      {"a later stream naming a missing codec clears it",
       {stream("A", {{"codecId", "C1"}}), stream("B", {{"codecId", "C9"}}), h265},
       std::nullopt},
  };
  for (const Case& c : cases) {
    DesktopStatisticsReader reader;
    EXPECT_EQ(reader.read(c.report, true, monotonicAt(0)).media->codec, c.codec) << c.name;
  }
}

// Members of the wrong kind, out of every integer range, or not finite must
// leave values absent and keep the result sendable. An unchecked conversion of
// 1e19 to an integer would show here as a width.
TEST(DesktopStatisticsReader, HostileMembersLeaveValuesAbsent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Json hostile[] = {Json(nan),
                          Json(inf),
                          Json(-inf),
                          Json(1e300),
                          Json(-1e300),
                          Json(9223372036854775808.0),
                          Json(-9223372036854775809.0 * 2),
                          Json(18446744073709551616.0),
                          Json("12"),
                          Json(true),
                          Json::array({1}),
                          Json::object({{"a", 1}}),
                          Json(nullptr)};
  const char* keys[] = {"bytesSent",
                        "bytesReceived",
                        "framesEncoded",
                        "frameWidth",
                        "frameHeight",
                        "framesDropped",
                        "nackCount",
                        "pliCount",
                        "retransmittedBytesSent",
                        "fecPacketsReceived",
                        "packetsSent",
                        "packetsLost",
                        "jitter",
                        "targetBitrate",
                        "totalEncodeTime",
                        "totalPacketSendDelay",
                        "jitterBufferDelay",
                        "jitterBufferEmittedCount",
                        "currentRoundTripTime",
                        "availableOutgoingBitrate",
                        "state",
                        "codecId",
                        "remoteId",
                        "transportId",
                        "selectedCandidatePairId",
                        "candidateType",
                        "address"};
  for (const Json& value : hostile) {
    SCOPED_TRACE(value.dump());
    Values values;
    for (const char* key : keys) values.emplace(key, value);
    DesktopStatisticsReader reader;
    // The counters grow with `time`, a NaN among them; the clock moves on evenly.
    const double times[] = {0.0, 1.0, nan, 2.0};
    for (std::size_t step = 0; step < std::size(times); ++step) {
      const double time = times[step];
      Report report{video("OV", "outbound-rtp", values),
                    DesktopRTCStatistic{"T", "transport", values},
                    DesktopRTCStatistic{"P", "candidate-pair", values},
                    DesktopRTCStatistic{"RI", "remote-inbound-rtp", values},
                    // a sane stream whose counters are large enough to overflow a rate
                    video("OV2", "outbound-rtp",
                          {{"bytesSent", time * 1e308},
                           {"framesEncoded", time * 1.7e308},
                           {"totalEncodeTime", time * 1e308},
                           {"jitterBufferDelay", time * 1e308},
                           {"jitterBufferEmittedCount", time + 1},
                           {"frameWidth", 1e19},
                           {"transportId", "T"}})};
      const auto stats = reader.read(report, true, monotonicAt(static_cast<double>(step)));
      EXPECT_NO_THROW(encodeJson(stats));
      ASSERT_TRUE(stats.media);
      EXPECT_EQ(stats.media->width, std::nullopt);
    }
  }
}

TEST(DesktopStatisticsReader, IntegerMembersAreTruncatedWithinRange) {
  struct Case {
    Json value;
    std::optional<std::int64_t> integer;
    std::optional<std::uint64_t> unsignedInteger;
  };
  constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
  constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {Json(41.9), 41, 41u},
      {Json(-41.9), -41, std::nullopt},
      {Json(-0.5), 0, std::nullopt},
      {Json(int64Max), int64Max, static_cast<std::uint64_t>(int64Max)},
      {Json(int64Min), int64Min, std::nullopt},
      {Json(std::numeric_limits<std::uint64_t>::max()), std::nullopt,
       std::numeric_limits<std::uint64_t>::max()},
      {Json(9223372036854775808.0), std::nullopt, 9223372036854775808u},
      {Json(-9223372036854775808.0), int64Min, std::nullopt},
      {Json(18446744073709549568.0), std::nullopt, 18446744073709549568u},
      {Json(18446744073709551616.0), std::nullopt, std::nullopt},
      {Json(std::numeric_limits<double>::quiet_NaN()), std::nullopt, std::nullopt},
      {Json("7"), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const DesktopRTCStatistic s{"S", "outbound-rtp", {{"n", c.value}}};
    EXPECT_EQ(s.integer("n"), c.integer) << c.value.dump();
    EXPECT_EQ(s.unsignedInteger("n"), c.unsignedInteger) << c.value.dump();
  }
}

}  // namespace
}  // namespace hx
