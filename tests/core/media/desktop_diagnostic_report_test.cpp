#include "core/media/desktop_diagnostic_report.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/codec/json_codec.h"
#include "tests/support/special_numbers.h"

namespace hx {
namespace {

using test::naN;
using test::inf;

SessionStatistics statistics(double roundTripMS) {
  return SessionStatistics{.roundTripMS = roundTripMS, .connection = "Local network"};
}

TEST(DesktopDiagnosticReport, FreshConnectionWithoutMedia) {
  const DesktopDiagnosticReport report("2.4.1", DesktopConnectionState{}, statistics(0));
  EXPECT_EQ(report.json(),
            "{\n"
            "  \"path\": \"unknown\",\n"
            "  \"phase\": \"idle\",\n"
            "  \"recoveryCount\": 0,\n"
            "  \"roundTripMS\": 0,\n"
            "  \"version\": \"2.4.1\"\n"
            "}");
}

// The connection's own times are differences of monotonic instants, never
// negative or non-finite; the peer's statistics can be anything.
TEST(DesktopDiagnosticReport, TimesThatAreUnknownNegativeOrNotFiniteAreLeftOut) {
  struct Case {
    double value;
    bool kept;
  };
  const Case cases[] = {{12.5, true}, {0, true},    {-1, false},  {-0.001, false},
                        {naN, false}, {inf, false}, {-inf, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::optional<double> expected = c.kept ? std::optional(c.value) : std::nullopt;
    SessionStatistics stats = statistics(c.value);
    stats.media = DesktopMediaSnapshot{.direction = "receive",
                                       .sendQueueMS = c.value,
                                       .codecTimeMS = c.value,
                                       .frameDelivery = FrameDeliverySnapshot{10, c.value, 40},
                                       .captureToEncoderQueueMS = c.value};
    const DesktopDiagnosticReport report("1", DesktopConnectionState{}, stats);
    EXPECT_EQ(report.roundTripMS, expected);
    EXPECT_EQ(report.encodeOrDecodeMS, expected);
    EXPECT_EQ(report.sendQueueMS, expected);
    EXPECT_EQ(report.captureToEncoderQueueMS, expected);
    EXPECT_EQ(report.deliveredFrameIntervalP95MS, expected);
    const Json json = Json::parse(report.json());
    EXPECT_EQ(json.size(), c.kept ? 9u : 4u);  // without a reason
    EXPECT_EQ(json.contains("roundTripMS"), c.kept);
  }
}

TEST(DesktopDiagnosticReport, PathIsDirectOnlyForAKnownDirectPair) {
  struct Case {
    std::optional<std::string> local, remote;
    std::string path;
  };
  const Case cases[] = {
      {"host", "srflx", "direct"},
      {"relay", "host", "unknown"},  // relayed media is not reported as such
      {"host", std::nullopt, "unknown"},
  };
  for (const Case& c : cases) {
    SessionStatistics stats = statistics(5);
    stats.media = DesktopMediaSnapshot{
        .direction = "send", .localCandidateType = c.local, .remoteCandidateType = c.remote};
    EXPECT_EQ(DesktopDiagnosticReport("1", DesktopConnectionState{}, stats).path, c.path)
        << c.local.value_or("-") << "/" << c.remote.value_or("-");
  }
  EXPECT_EQ(DesktopDiagnosticReport("1", DesktopConnectionState{}, statistics(5)).path, "unknown");
}

TEST(DesktopDiagnosticReport, RecoveringConnectionWithEveryTime) {
  DesktopConnectionState state;
  state.begin(monotonicAt(100));
  state.receivedFrame(monotonicAt(100.25));
  state.recover(DesktopFailureReason::network, monotonicAt(200));
  state.receivedFrame(monotonicAt(201.5));
  state.waitForMedia(DesktopFailureReason::media, monotonicAt(300));

  SessionStatistics stats = statistics(18.5);
  stats.media = DesktopMediaSnapshot{.direction = "receive",
                                     .localCandidateType = "host",
                                     .remoteCandidateType = "prflx",
                                     .sendQueueMS = 0,
                                     .codecTimeMS = 3.25,
                                     .captureToEncoderQueueMS = 1.5};
  const DesktopDiagnosticReport noDelivery("3.0", state, stats);
  EXPECT_EQ(noDelivery.deliveredFrameIntervalP95MS, std::nullopt);
  stats.media->frameDelivery = FrameDeliverySnapshot{60, 17.0, 80.0};
  const DesktopDiagnosticReport report("3.0", state, stats);

  EXPECT_EQ(report.json(),
            "{\n"
            "  \"captureToEncoderQueueMS\": 1.5,\n"
            "  \"deliveredFrameIntervalP95MS\": 17,\n"
            "  \"encodeOrDecodeMS\": 3.25,\n"
            "  \"firstFrameMS\": 250,\n"
            "  \"latestRecoveryMS\": 1500,\n"
            "  \"path\": \"direct\",\n"
            "  \"phase\": \"recovering\",\n"
            "  \"reason\": \"media\",\n"
            "  \"recoveryCount\": 1,\n"
            "  \"roundTripMS\": 18.5,\n"
            "  \"sendQueueMS\": 0,\n"
            "  \"version\": \"3.0\"\n"
            "}");
  EXPECT_EQ(decodeJson<DesktopDiagnosticReport>(report.json()), report);
}

TEST(DesktopDiagnosticReport, JsonReading) {
  const auto decoded = decodeJson<DesktopDiagnosticReport>(
      R"({"version":"1","phase":"ready","recoveryCount":2,"path":"direct","reason":null,)"
      R"("sendQueueMS":0.5,"extra":[]})");
  EXPECT_EQ(decoded.phase, "ready");
  EXPECT_EQ(decoded.recoveryCount, 2);
  EXPECT_EQ(decoded.reason, std::nullopt);
  EXPECT_EQ(decoded.sendQueueMS, 0.5);
  EXPECT_EQ(decoded.roundTripMS, std::nullopt);

  const char* refused[] = {
      R"({"phase":"ready","recoveryCount":2,"path":"direct"})",
      R"({"version":"1","phase":"ready","recoveryCount":2.5,"path":"direct"})",
      R"({"version":"1","phase":"ready","recoveryCount":2,"path":null})",
      R"({"version":"1","phase":"ready","recoveryCount":2,"path":"direct","reason":"fire"})",
      R"({"version":"1","phase":"ready","recoveryCount":2,"path":"direct","firstFrameMS":"3"})",
  };
  for (const char* text : refused) {
    EXPECT_THROW(decodeJson<DesktopDiagnosticReport>(text), DecodeError) << text;
  }
}

}  // namespace
}  // namespace hx
