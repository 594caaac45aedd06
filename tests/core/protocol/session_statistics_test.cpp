#include "core/protocol/session_statistics.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

TEST(SessionStatistics, RequiredValuesOnlyEncodeAsFourKeys) {
  const SessionStatistics stats{
      .roundTripMS = 12.5, .framesPerSecond = 30, .bitrateMbps = 2, .connection = "Local network"};
  EXPECT_EQ(encodeJson(stats), R"({"roundTripMS":12.5,"framesPerSecond":30.0,"bitrateMbps":2.0,)"
                               R"("connection":"Local network"})");
  EXPECT_EQ(decodeJson<SessionStatistics>(encodeJson(stats)), stats);
}

TEST(SessionStatistics, FullRecordRoundTrips) {
  SessionStatistics stats{
      .roundTripMS = 1, .framesPerSecond = 0, .bitrateMbps = 0.5, .connection = "Relay · UDP"};
  stats.media = DesktopMediaSnapshot{.direction = "send", .width = 1920};
  stats.transportCounters = std::vector<TrafficCounter>{
      {"T01", std::numeric_limits<std::uint64_t>::max(), 0}, {"T02", 1, 2}};
  stats.health = DesktopHealthSnapshot{.captureFrames = 10, .sentFrames = 9};
  stats.logicalDisplaySize = DesktopLogicalSize{1512, 982};
  const Json j = toJson(stats);
  EXPECT_EQ(j.size(), 8u);
  EXPECT_EQ(j["logicalDisplaySize"], Json::parse(R"({"width":1512,"height":982})"));
  EXPECT_EQ(decodeJson<SessionStatistics>(encodeJson(stats)), stats);
  // An empty counter list is still a list, not an absent one.
  stats.transportCounters.emplace();
  EXPECT_EQ(decodeJson<SessionStatistics>(encodeJson(stats)), stats);
}

TEST(SessionStatistics, DecodingIsStrictAboutRequiredValues) {
  const char* refused[] = {
      R"({"framesPerSecond":0,"bitrateMbps":0,"connection":"x"})",
      R"({"roundTripMS":null,"framesPerSecond":0,"bitrateMbps":0,"connection":"x"})",
      R"({"roundTripMS":"1","framesPerSecond":0,"bitrateMbps":0,"connection":"x"})",
      R"({"roundTripMS":1,"framesPerSecond":0,"bitrateMbps":0,"connection":3})",
      R"({"roundTripMS":1,"framesPerSecond":0,"bitrateMbps":0,"connection":"x","media":{}})",
      R"({"roundTripMS":1,"framesPerSecond":0,"bitrateMbps":0,"connection":"x",)"
      R"("logicalDisplaySize":{"width":1.5,"height":2}})",
  };
  for (const char* text : refused) {
    EXPECT_THROW(decodeJson<SessionStatistics>(text), DecodeError) << text;
  }
  EXPECT_EQ(decodeJson<SessionStatistics>(
                R"({"roundTripMS":1,"framesPerSecond":2,"bitrateMbps":3,"connection":"x",)"
                R"("media":null,"health":null,"extra":true})"),
            (SessionStatistics{1, 2, 3, "x"}));
}

TEST(SessionStatistics, NonFiniteNumbersAreNotEncoded) {
  SessionStatistics stats{.roundTripMS = std::numeric_limits<double>::infinity(),
                          .connection = "x"};
  EXPECT_THROW(encodeJson(stats), EncodeError);
}

}  // namespace
}  // namespace hx
