#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/codec/json_codec.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/remote/session_probe.h"

namespace hx::test {
namespace {

// The driven program's "stats" answer waits for every connection it asked; a
// connection the program closes or drops while its report is on the way
// answers nothing, and must not hold the answer back for ever.
TEST(StatisticsGatheringTest, AnswersOnceEveryConnectionReportedOrClosed) {
  enum class Fate { reports, closes, goesAway };
  for (const Fate fate : {Fate::reports, Fate::closes, Fate::goesAway}) {
    ManualEventLoop loop;
    auto kept = std::make_shared<FakePeerConnection>(loop, webrtc::Configuration{});
    kept->statistics = {DesktopRTCStatistic("in", "inbound-rtp", {{"bytesReceived", 7}})};
    auto other = std::make_shared<FakePeerConnection>(loop, webrtc::Configuration{});
    other->statistics = {DesktopRTCStatistic("out", "outbound-rtp")};
    std::optional<Json> answered;
    gatherStatistics(loop, {kept, other}, [&](Json reports) {
      ASSERT_FALSE(answered) << "answered twice";
      answered = std::move(reports);
    });
    if (fate == Fate::closes) other->close();
    if (fate == Fate::goesAway) other.reset();
    loop.advance(Seconds(0.25));
    ASSERT_TRUE(answered) << static_cast<int>(fate);
    const Json otherReport =
        fate == Fate::reports
            ? Json::array({{{"id", "out"}, {"type", "outbound-rtp"}, {"values", Json::object()}}})
            : Json::array();
    EXPECT_EQ(*answered, Json::array({Json::array({{{"id", "in"},
                                                    {"type", "inbound-rtp"},
                                                    {"values", {{"bytesReceived", 7}}}}}),
                                      otherReport}))
        << static_cast<int>(fate);
    // Nothing more once answered: the look for closed connections stops.
    loop.advance(Seconds(10));
    EXPECT_EQ(loop.pendingTimers(), 0u);
  }
}

TEST(StatisticsGatheringTest, AnswersAtOnceWithoutConnections) {
  ManualEventLoop loop;
  std::optional<Json> answered;
  gatherStatistics(loop, {}, [&](Json reports) { answered = std::move(reports); });
  EXPECT_EQ(answered, Json::array());
}

}  // namespace
}  // namespace hx::test
