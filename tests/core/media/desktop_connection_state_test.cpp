#include "core/media/desktop_connection_state.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/codec/json_codec.h"
#include "core/media/connection_attempt_timing.h"
#include "core/protocol/desktop_health_snapshot.h"

namespace hx {
namespace {

using Phase = DesktopConnectionState::Phase;
using R = DesktopFailureReason;

struct Event {
  enum Kind {
    begin,
    replaceMedia,
    frame,
    signalingLost,
    signalingBack,
    waitForMedia,
    recover,
    pause,
    stop,
    fail
  } kind;
  double now = 0;
  R reason = R::network;
};

Event at(Event::Kind kind, double now, R reason = R::network) { return {kind, now, reason}; }
Event plain(Event::Kind kind) { return {kind}; }
Event with(Event::Kind kind, R reason) { return {kind, 0, reason}; }

void apply(DesktopConnectionState& s, const Event& e) {
  switch (e.kind) {
    case Event::begin:
      s.begin(monotonicAt(e.now));
      break;
    case Event::replaceMedia:
      s.replaceMedia();
      break;
    case Event::frame:
      s.receivedFrame(monotonicAt(e.now));
      break;
    case Event::signalingLost:
      s.signaling(false);
      break;
    case Event::signalingBack:
      s.signaling(true);
      break;
    case Event::waitForMedia:
      s.waitForMedia(e.reason, monotonicAt(e.now));
      break;
    case Event::recover:
      s.recover(e.reason, monotonicAt(e.now));
      break;
    case Event::pause:
      s.pause();
      break;
    case Event::stop:
      s.stop();
      break;
    case Event::fail:
      s.fail(e.reason);
      break;
  }
}

struct Expected {
  Phase phase;
  std::optional<R> reason;
  std::int64_t recoveryCount;
  std::optional<double> firstFrameMS;
  std::optional<double> latestRecoveryMS;
  std::optional<double> began;
  std::optional<double> recoveringSince;
  bool newGeneration;
};

struct Row {
  const char* name;
  std::vector<Event> before;
  Event event;
  Expected after;
};

const std::nullopt_t none = std::nullopt;

TEST(DesktopConnectionState, TransitionTable) {
  const Row rows[] = {
      {"begin from fresh",
       {},
       at(Event::begin, 100),
       {Phase::connecting, none, 0, none, none, 100.0, none, true}},
      {"first frame measures from begin",
       {at(Event::begin, 100)},
       at(Event::frame, 100.25),
       {Phase::ready, none, 0, 250.0, none, 100.0, none, false}},
      {"later frame keeps first-frame time",
       {at(Event::begin, 100), at(Event::frame, 100.25)},
       at(Event::frame, 101),
       {Phase::ready, none, 0, 250.0, none, 100.0, none, false}},
      {"frame without begin measures nothing",
       {},
       at(Event::frame, 5),
       {Phase::ready, none, 0, none, none, none, none, false}},
      {"frame before begin's reading counts as zero",
       {at(Event::begin, 10)},
       at(Event::frame, 9),
       {Phase::ready, none, 0, 0.0, none, 10.0, none, false}},
      {"consecutive recoveries measured from the first",
       {at(Event::begin, 0), at(Event::recover, 10, R::network), at(Event::recover, 12, R::media)},
       at(Event::frame, 13),
       {Phase::ready, none, 2, 13000.0, 3000.0, 0.0, none, false}},
      {"recover starts a new pipeline and counts",
       {at(Event::begin, 0), at(Event::frame, 1)},
       at(Event::recover, 4, R::codec),
       {Phase::recovering, R::codec, 1, 1000.0, none, 0.0, 4.0, true}},
      {"wait for media keeps pipeline and count",
       {at(Event::begin, 0)},
       at(Event::waitForMedia, 3, R::media),
       {Phase::recovering, R::media, 0, none, none, 0.0, 3.0, false}},
      {"recover after waiting keeps the recovery's start",
       {at(Event::begin, 0), at(Event::waitForMedia, 3, R::media)},
       at(Event::recover, 5, R::network),
       {Phase::recovering, R::network, 1, none, none, 0.0, 3.0, true}},
      {"signalling lost while ready stays ready",
       {at(Event::begin, 0), at(Event::frame, 1)},
       plain(Event::signalingLost),
       {Phase::ready, R::signaling, 0, 1000.0, none, 0.0, none, false}},
      {"frame keeps a lost signalling path",
       {at(Event::begin, 0), at(Event::frame, 1), plain(Event::signalingLost)},
       at(Event::frame, 2),
       {Phase::ready, R::signaling, 0, 1000.0, none, 0.0, none, false}},
      {"signalling back clears its reason",
       {at(Event::begin, 0), at(Event::frame, 1), plain(Event::signalingLost)},
       plain(Event::signalingBack),
       {Phase::ready, none, 0, 1000.0, none, 0.0, none, false}},
      {"signalling back leaves another reason",
       {at(Event::begin, 0), at(Event::waitForMedia, 2, R::network)},
       plain(Event::signalingBack),
       {Phase::recovering, R::network, 0, none, none, 0.0, 2.0, false}},
      {"signalling lost while connecting recovers without counting",
       {at(Event::begin, 0)},
       plain(Event::signalingLost),
       {Phase::recovering, R::signaling, 0, none, none, 0.0, none, false}},
      {"replace media during a recovery stays recovering",
       {at(Event::begin, 0), at(Event::recover, 2, R::network)},
       plain(Event::replaceMedia),
       {Phase::recovering, R::network, 1, none, none, 0.0, 2.0, true}},
      {"replace media outside a recovery connects, even from ready",
       {at(Event::begin, 0), at(Event::frame, 1)},
       plain(Event::replaceMedia),
       {Phase::connecting, none, 0, 1000.0, none, 0.0, none, true}},
      {"pause keeps timing",
       {at(Event::begin, 0), at(Event::frame, 1), at(Event::recover, 2, R::codec)},
       plain(Event::pause),
       {Phase::paused, none, 1, 1000.0, none, 0.0, 2.0, true}},
      {"stop keeps timing",
       {at(Event::begin, 0), at(Event::frame, 1), at(Event::recover, 2, R::codec)},
       plain(Event::stop),
       {Phase::idle, none, 1, 1000.0, none, 0.0, 2.0, true}},
      {"fail keeps timing",
       {at(Event::begin, 0), at(Event::frame, 1)},
       with(Event::fail, R::permission),
       {Phase::needsAttention, R::permission, 0, 1000.0, none, 0.0, none, true}},
      {"begin resets counts and timing",
       {at(Event::begin, 0), at(Event::frame, 1), at(Event::recover, 2, R::codec),
        at(Event::frame, 3), with(Event::fail, R::capture)},
       at(Event::begin, 50),
       {Phase::connecting, none, 0, none, none, 50.0, none, true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DesktopConnectionState s;
    for (const auto& e : row.before) apply(s, e);
    const Uuid before = s.generation();
    apply(s, row.event);
    const Expected& x = row.after;
    const auto instant = [](std::optional<double> seconds) -> std::optional<MonotonicTime> {
      if (!seconds) return std::nullopt;
      return monotonicAt(*seconds);
    };
    EXPECT_EQ(s.phase(), x.phase);
    EXPECT_EQ(s.reason(), x.reason);
    EXPECT_EQ(s.recoveryCount(), x.recoveryCount);
    EXPECT_EQ(s.firstFrameMS(), x.firstFrameMS);
    EXPECT_EQ(s.latestRecoveryMS(), x.latestRecoveryMS);
    EXPECT_EQ(s.began(), instant(x.began));
    EXPECT_EQ(s.recoveringSince(), instant(x.recoveringSince));
    EXPECT_EQ(s.generation() != before, x.newGeneration);
    EXPECT_EQ(s.acceptsInput(), x.phase == Phase::ready);
  }
}

TEST(DesktopConnectionState, AcceptsOnlyTheLivePipeline) {
  DesktopConnectionState fresh;
  EXPECT_FALSE(fresh.accepts(fresh.generation())) << "idle refuses even its own generation";

  const struct {
    const char* name;
    std::vector<Event> events;
    bool acceptsOwn;
  } rows[] = {
      {"connecting", {at(Event::begin, 0)}, true},
      {"ready", {at(Event::begin, 0), at(Event::frame, 1)}, true},
      {"recovering", {at(Event::begin, 0), at(Event::recover, 1)}, true},
      {"paused", {at(Event::begin, 0), plain(Event::pause)}, false},
      {"stopped", {at(Event::begin, 0), plain(Event::stop)}, false},
      {"needs attention", {at(Event::begin, 0), with(Event::fail, R::media)}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DesktopConnectionState s;
    for (const auto& e : row.events) apply(s, e);
    EXPECT_EQ(s.accepts(s.generation()), row.acceptsOwn);
    EXPECT_FALSE(s.accepts(Uuid::random()));
  }

  DesktopConnectionState s;
  const Uuid first = s.begin(MonotonicTime{});
  const Uuid second = s.replaceMedia();
  EXPECT_EQ(second, s.generation());
  EXPECT_FALSE(s.accepts(first)) << "an event of the replaced pipeline";
  EXPECT_TRUE(s.accepts(second));
}

TEST(DesktopConnectionState, PhaseRawValuesAreCaseNames) {
  EXPECT_EQ(encodeJson(Phase::needsAttention), R"("needsAttention")");
  EXPECT_EQ(decodeJson<Phase>(R"("recovering")"), Phase::recovering);
  EXPECT_THROW(decodeJson<Phase>(R"("Ready")"), DecodeError);
}

TEST(ConnectionAttemptTiming, RemainingBudget) {
  const struct {
    std::optional<double> started;
    double now;
    bool pairing;
    std::int64_t expected;
  } rows[] = {
      {none, 5, false, 10000}, {none, 5, true, 30000},
      {0, 2.5, false, 7500},   {0, 29.9995, true, 0},  // half a millisecond truncates to 0
      {0, 29.9985, true, 1},   {0, 45, true, 0},
      {0, 10, false, 0},       {20, 10, true, 30000},  // a start after now leaves the whole budget
  };
  for (const auto& row : rows) {
    const std::optional<MonotonicTime> started =
        row.started ? std::optional(monotonicAt(*row.started)) : std::nullopt;
    EXPECT_EQ(ConnectionAttemptTiming::remaining(started, monotonicAt(row.now), row.pairing),
              row.expected)
        << "started " << row.started.value_or(-1) << " now " << row.now;
  }
}

TEST(DesktopHealthSnapshot, FailureIsLeftOutWhenAbsent) {
  const DesktopHealthSnapshot healthy{
      .captureFrames = 120, .sentFrames = 118, .captureIdle = false};
  EXPECT_EQ(encodeJson(healthy), R"({"captureFrames":120,"sentFrames":118,"captureIdle":false})");
  EXPECT_EQ(decodeJson<DesktopHealthSnapshot>(
                R"({"captureFrames":120,"sentFrames":118,"captureIdle":false,"failure":null})"),
            healthy);

  DesktopHealthSnapshot failing = healthy;
  failing.captureIdle = true;
  failing.failure = R::capture;
  EXPECT_EQ(decodeJson<DesktopHealthSnapshot>(encodeJson(failing)), failing);

  for (const char* bad : {
           R"({"sentFrames":1,"captureIdle":false})",
           R"({"captureFrames":1,"sentFrames":1})",
           R"({"captureFrames":1.5,"sentFrames":1,"captureIdle":false})",
           R"({"captureFrames":1,"sentFrames":1,"captureIdle":false,"failure":"disk"})",
       }) {
    EXPECT_THROW(decodeJson<DesktopHealthSnapshot>(bad), DecodeError) << bad;
  }
}

}  // namespace
}  // namespace hx
