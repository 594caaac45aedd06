#include "common/video/desktop_hevc_encoder.h"

#include <gtest/gtest.h>

#include "common/video/annex_b.h"
#include "common/video/desktop_hevc_encoder_options.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_compression_session.h"
#include "tests/support/test_pictures.h"

namespace hx {
namespace {

using video::Property;
using video::PropertyValue;
using Environment = DesktopHEVCEncoderOptions::Environment;

constexpr std::int64_t kSecondNs = 1000000000;

// --- settings ---------------------------------------------------------------------

TEST(DesktopHEVCEncoderOptionsTest, SettingsParseClampAndFallBack) {
  namespace Options = DesktopHEVCEncoderOptions;
  struct PeriodCase {
    const char* value;
    double seconds;
  };
  for (const PeriodCase& c : std::vector<PeriodCase>{{"1", 2},
                                                     {"600", 120},
                                                     {"30", 30},
                                                     {"2.5", 2.5},
                                                     {"soon", 120},
                                                     {"", 120},
                                                     {"inf", 120}}) {
    EXPECT_EQ(Options::keyframePeriod({{"HX_HEVC_KEYFRAME_SECONDS", c.value}}).count(), c.seconds)
        << c.value;
  }
  EXPECT_EQ(Options::keyframePeriod({}).count(), 120);

  struct QPCase {
    const char* value;
    std::optional<int> qp;
  };
  for (const QPCase& c : std::vector<QPCase>{{"60", 51},
                                             {"-5", 0},
                                             {"28", 28},
                                             {"+30", 30},
                                             {"twenty", std::nullopt},
                                             {"28.5", std::nullopt}}) {
    EXPECT_EQ(Options::minimumQP({{"HX_HEVC_MIN_QP", c.value}}), c.qp) << c.value;
  }
  EXPECT_EQ(Options::minimumQP({}), 28);

  struct LatencyCase {
    std::optional<const char*> value;
    int width;
    int height;
    bool on;
  };
  for (const LatencyCase& c : std::vector<LatencyCase>{{std::nullopt, 2560, 1440, true},
                                                       {std::nullopt, 3840, 2160, false},
                                                       {"1", 3840, 2160, true},
                                                       {"0", 1280, 720, false},
                                                       {"true", 1280, 720, false}}) {
    Environment environment;
    if (c.value) environment["HX_HEVC_LOW_LATENCY"] = *c.value;
    EXPECT_EQ(Options::lowLatency(environment, c.width, c.height), c.on)
        << c.value.value_or("absent");
  }

  EXPECT_TRUE(Options::keyframeBudget({}));
  EXPECT_TRUE(Options::keyframeBudget({{"HX_HEVC_KEYFRAME_BUDGET", "1"}}));
  EXPECT_FALSE(Options::keyframeBudget({{"HX_HEVC_KEYFRAME_BUDGET", "0"}}));
  EXPECT_TRUE(Options::trace({{"HX_HEVC_TRACE", "1"}}));
  EXPECT_FALSE(Options::trace({{"HX_HEVC_TRACE", "true"}}));
}

// --- Annex-B --------------------------------------------------------------------------

TEST(AnnexBTest, LengthPrefixedUnitsBecomeStartCodedOnesOrNothing) {
  struct Case {
    const char* name;
    Bytes sample;
    std::optional<Bytes> annexB;  // none: refused
  };
  const std::vector<Case> cases = {
      {"two units",
       {0, 0, 0, 2, 0x26, 0x01, 0, 0, 0, 3, 0x02, 0x01, 0xaa},
       Bytes{0, 0, 0, 1, 0x26, 0x01, 0, 0, 0, 1, 0x02, 0x01, 0xaa}},
      {"one unit filling the sample", {0, 0, 0, 1, 0x42}, Bytes{0, 0, 0, 1, 0x42}},
      {"four bytes or fewer", {0, 0, 0, 0}, std::nullopt},
      {"a zero length", {0, 0, 0, 0, 0x26, 0x01}, std::nullopt},
      {"a length past the end", {0, 0, 0, 9, 0x26, 0x01}, std::nullopt},
      {"two bytes left over", {0, 0, 0, 2, 0x26, 0x01, 0, 0}, std::nullopt},
      {"three bytes left over", {0, 0, 0, 1, 0x26, 0, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    Bytes out = {9, 9};
    const bool appended = appendAnnexB(c.sample, out);
    EXPECT_EQ(appended, c.annexB.has_value()) << c.name;
    Bytes expected = {9, 9};
    if (c.annexB) expected.insert(expected.end(), c.annexB->begin(), c.annexB->end());
    EXPECT_EQ(out, expected) << c.name;
  }
}

// --- the encoder on a scripted session ------------------------------------------------

class DesktopHEVCEncoderTest : public ::testing::Test {
 protected:
  ManualEventLoop loop;
  std::shared_ptr<DesktopCodecFailureRelay> relay = DesktopCodecFailureRelay::create(loop, true);
  test::FakeCompressionSessions sessions;
  MonotonicTime clockNow = monotonicAt(1000);
  std::vector<EncodedImage> images;
  int failures = 0;

  void SetUp() override {
    relay->setCallback([this] { ++failures; });
  }

  std::unique_ptr<DesktopHEVCEncoder> makeEncoder(Environment environment = {}) {
    auto encoder = std::make_unique<DesktopHEVCEncoder>(
        relay, std::move(environment), sessions.factory(), [this] { return clockNow; });
    encoder->setCallback([this](const EncodedImage& image) {
      images.push_back(image);
      return true;
    });
    return encoder;
  }

  static VideoEncoderSettings settings(std::uint32_t startKbps = 3000, std::uint32_t fps = 60,
                                       int width = 1920, int height = 1080) {
    return {"H265", width, height, startKbps, fps};
  }

  static DesktopVideoFrame frameAt(std::int64_t ns,
                                   std::optional<DesktopCaptureMetadata> metadata = std::nullopt) {
    auto picture = std::make_shared<test::MemoryPicture>(PixelBuffer::Format::nv12, 64, 48);
    return {std::make_shared<const DesktopCapturePixelBuffer>(picture, metadata),
            static_cast<std::uint32_t>(ns / 11111), ns};
  }

  test::FakeCompressionSessionState& session() { return *sessions.sessions.back(); }

  // The floors the encoder set, one per change.
  std::vector<std::int64_t> floors() {
    std::vector<std::int64_t> out;
    for (const auto& [property, value] : session().properties) {
      if (property == Property::minAllowedFrameQP) out.push_back(std::get<std::int64_t>(value));
    }
    return out;
  }
};

TEST_F(DesktopHEVCEncoderTest, StartTunesTheSessionForScreenContent) {
  auto encoder = makeEncoder();
  ASSERT_EQ(encoder->startEncode(settings(), 8), kVideoCodecOK);
  const auto& s = session();
  EXPECT_EQ(s.init.width, 1920);
  EXPECT_TRUE(s.init.specification.requireHardwareAcceleratedVideoEncoder);
  EXPECT_TRUE(s.init.specification.enableLowLatencyRateControl);
  EXPECT_EQ(s.init.sourceFormat, PixelBuffer::Format::nv12);
  const std::vector<std::pair<Property, PropertyValue>> expected = {
      {Property::maxFrameDelayCount, std::int64_t{1}},
      {Property::realTime, true},
      {Property::allowFrameReordering, false},
      {Property::profileLevel, std::string(video::profileHEVCMainAutoLevel)},
      {Property::maxKeyFrameInterval, std::int64_t{7200}},
      {Property::maxKeyFrameIntervalDuration, 120.0},
      {Property::expectedFrameRate, std::int64_t{60}},
      {Property::averageBitRate, std::int64_t{3000000}},
      {Property::minAllowedFrameQP, std::int64_t{28}},
  };
  EXPECT_EQ(s.properties, expected);
  EXPECT_EQ(s.prepared, 1);
  const auto state = encoder->state();
  EXPECT_EQ(state.baseQP, 28);
  EXPECT_TRUE(state.hardware);
  EXPECT_TRUE(relay->encoderReady());
  EXPECT_EQ(relay->encoderOwner(), encoder->encoderID());
  const auto statuses = relay->snapshot(loop.now()).propertyStatus;
  EXPECT_EQ(statuses.at("maxFrameDelay"), 0);
  EXPECT_EQ(statuses.at("configuration"), 0);
  EXPECT_EQ(statuses.at("minimumQP"), 0);
}

TEST_F(DesktopHEVCEncoderTest, StartSettingsAtTheirEdges) {
  struct Case {
    const char* name;
    Environment environment;
    VideoEncoderSettings settings;
    std::int64_t keyInterval;
    std::int64_t expectedFrameRate;
    std::int64_t averageBitRate;
    std::optional<std::int64_t> floor;
    bool lowLatency;
  };
  const std::vector<Case> cases = {
      {"frame rate 0", {}, settings(3000, 0), 120, 0, 3000000, 28, true},
      {"50 kbps", {}, settings(50), 7200, 60, 100000, 28, true},
      {"2 s period", {{"HX_HEVC_KEYFRAME_SECONDS", "1"}}, settings(), 120, 60, 3000000, 28, true},
      {"floor 60", {{"HX_HEVC_MIN_QP", "60"}}, settings(), 7200, 60, 3000000, 51, true},
      {"floor -5", {{"HX_HEVC_MIN_QP", "-5"}}, settings(), 7200, 60, 3000000, 0, true},
      {"no floor", {{"HX_HEVC_MIN_QP", "low"}}, settings(), 7200, 60, 3000000, std::nullopt, true},
      {"4K", {}, settings(3000, 60, 3840, 2160), 7200, 60, 3000000, 28, false},
      {"4K forced low latency",
       {{"HX_HEVC_LOW_LATENCY", "1"}},
       settings(3000, 60, 3840, 2160),
       7200,
       60,
       3000000,
       28,
       true},
  };
  for (const Case& c : cases) {
    auto encoder = makeEncoder(c.environment);
    ASSERT_EQ(encoder->startEncode(c.settings, 8), kVideoCodecOK) << c.name;
    const auto& s = session();
    EXPECT_EQ(s.last(Property::maxKeyFrameInterval), PropertyValue(c.keyInterval)) << c.name;
    EXPECT_EQ(s.last(Property::expectedFrameRate), PropertyValue(c.expectedFrameRate)) << c.name;
    EXPECT_EQ(s.last(Property::averageBitRate), PropertyValue(c.averageBitRate)) << c.name;
    EXPECT_EQ(s.init.specification.enableLowLatencyRateControl, c.lowLatency) << c.name;
    if (c.floor) {
      EXPECT_EQ(s.last(Property::minAllowedFrameQP), PropertyValue(*c.floor)) << c.name;
    } else {
      EXPECT_EQ(s.count(Property::minAllowedFrameQP), 0) << c.name;
      EXPECT_EQ(encoder->state().baseQP, 28) << c.name;
    }
  }
  auto slow = makeEncoder();
  ASSERT_EQ(slow->startEncode(settings(3000, 0), 8), kVideoCodecOK);
  EXPECT_EQ(slow->state().frameRate, 1);
  auto cheap = makeEncoder();
  ASSERT_EQ(cheap->startEncode(settings(50), 8), kVideoCodecOK);
  EXPECT_EQ(cheap->state().bitrateKbps, 100u);
}

TEST_F(DesktopHEVCEncoderTest, AFailedStartReportsAndLeavesNoSessionBehind) {
  struct Case {
    const char* name;
    std::function<void()> script;
  };
  const std::vector<Case> cases = {
      {"session refused", [this] { sessions.createStatus = video::encoderNotFound; }},
      {"configuration refused",
       [this] { sessions.script.refusals[Property::averageBitRate] = video::parameterError; }},
      {"preparation failed", [this] { sessions.script.prepareStatus = video::encoderMalfunction; }},
      {"not the hardware encoder", [this] { sessions.script.hardware = PropertyValue(false); }},
  };
  for (const Case& c : cases) {
    sessions = test::FakeCompressionSessions();
    failures = 0;
    c.script();
    auto encoder = makeEncoder();
    EXPECT_EQ(encoder->startEncode(settings(), 8), kVideoCodecError) << c.name;
    loop.runUntilIdle();
    EXPECT_EQ(failures, 1) << c.name;
    EXPECT_FALSE(encoder->state().session) << c.name;
    if (!sessions.sessions.empty()) {
      EXPECT_TRUE(session().invalidated) << c.name;
    }
    EXPECT_EQ(encoder->encode(frameAt(0), {VideoFrameType::key}), kVideoCodecError) << c.name;
  }
  // A session that does not say which encoder it uses counts as the hardware one.
  sessions = test::FakeCompressionSessions();
  sessions.script.hardware.reset();
  auto encoder = makeEncoder();
  EXPECT_EQ(encoder->startEncode(settings(), 8), kVideoCodecOK);
  EXPECT_TRUE(encoder->state().hardware);
}

TEST_F(DesktopHEVCEncoderTest, RateUpdatesSetTheAverageAndTheReservoirWindow) {
  auto idle = makeEncoder();
  EXPECT_EQ(idle->setRates(8000, 30), kVideoCodecError);
  EXPECT_TRUE(sessions.sessions.empty());

  for (const char* reservoir : {"0.2", "0.15", "1"}) {
    auto encoder = makeEncoder({{"HX_HEVC_RESERVOIR", reservoir}});
    ASSERT_EQ(encoder->startEncode(settings(), 8), kVideoCodecOK);
    EXPECT_EQ(encoder->setRates(8000, 30), kVideoCodecOK);
    EXPECT_EQ(session().last(Property::averageBitRate), PropertyValue(std::int64_t{8000000}));
    EXPECT_EQ(session().last(Property::expectedFrameRate), PropertyValue(std::int64_t{30}));
    if (std::string(reservoir) == "0.2") {
      EXPECT_EQ(session().last(Property::dataRateLimits),
                PropertyValue(std::vector<double>{200000, 0.2}));
    } else {
      EXPECT_EQ(session().count(Property::dataRateLimits), 0) << reservoir;
    }
  }
}

TEST_F(DesktopHEVCEncoderTest, AWindowThatCanNeitherBeSetNorLiftedRebuildsTheSessionWithoutIt) {
  sessions.script.refusals[Property::dataRateLimits] = video::propertyNotSupported;
  auto encoder = makeEncoder({{"HX_HEVC_RESERVOIR", "0.1"}});
  ASSERT_EQ(encoder->startEncode(settings(), 8), kVideoCodecOK);
  EXPECT_EQ(encoder->setRates(4000, 60), kVideoCodecOK);
  EXPECT_EQ(session().count(Property::dataRateLimits), 2);  // the window, then the lift
  const auto statuses = relay->snapshot(loop.now()).propertyStatus;
  EXPECT_EQ(statuses.at("reservoir"), video::propertyNotSupported);
  EXPECT_EQ(statuses.at("reservoirReset"), video::propertyNotSupported);
  ASSERT_EQ(sessions.sessions.size(), 1u);
  ASSERT_EQ(encoder->encode(frameAt(0), {VideoFrameType::delta}), kVideoCodecOK);
  ASSERT_EQ(sessions.sessions.size(), 2u);
  EXPECT_TRUE(sessions.sessions[0]->invalidated);
  EXPECT_EQ(session().submitted.size(), 1u);
  EXPECT_EQ(encoder->setRates(6000, 60), kVideoCodecOK);
  EXPECT_EQ(session().count(Property::dataRateLimits), 0);
}

TEST_F(DesktopHEVCEncoderTest, OnePictureInsideAtATimeAndSkippedKeyRequestsCarryOver) {
  sessions.script.holdOutput = true;
  auto encoder = makeEncoder();
  ASSERT_EQ(encoder->startEncode(settings(), 8), kVideoCodecOK);
  ASSERT_EQ(encoder->encode(frameAt(kSecondNs), {VideoFrameType::delta}), kVideoCodecOK);
  EXPECT_TRUE(relay->encoderBusy());
  // Busy: the next two are skipped, not queued; one asked for a key frame.
  EXPECT_EQ(encoder->encode(frameAt(kSecondNs + 1), {VideoFrameType::key}), kVideoCodecOK);
  EXPECT_EQ(encoder->encode(frameAt(kSecondNs + 2), {VideoFrameType::delta}), kVideoCodecOK);
  EXPECT_EQ(session().submitted.size(), 1u);
  session().emit(0);
  EXPECT_FALSE(relay->encoderBusy());
  ASSERT_EQ(encoder->encode(frameAt(kSecondNs + 3), {VideoFrameType::delta}), kVideoCodecOK);
  ASSERT_EQ(session().submitted.size(), 2u);
  EXPECT_TRUE(session().submitted[1].forceKeyFrame);
  EXPECT_EQ(relay->snapshot(loop.now()).skippedBeforeEncode, 2);
  // The picture lasts one frame at the session's rate.
  EXPECT_DOUBLE_EQ(session().submitted[0].duration.count(), 1.0 / 60);
}

TEST_F(DesktopHEVCEncoderTest, KeyFramesAtTheStartOnRequestOnRefreshAndWhenThePeriodRunsOut) {
  auto encoder = makeEncoder({{"HX_HEVC_KEYFRAME_SECONDS", "10"}});
  ASSERT_EQ(encoder->startEncode(settings(), 8), kVideoCodecOK);
  const std::int64_t start = 100 * kSecondNs;
  struct Step {
    std::int64_t at;
    bool requested;
    bool refresh;
    bool key;
  };
  const std::vector<Step> steps = {
      {start, false, false, true},                        // first after a start
      {start + kSecondNs, false, false, false},           //
      {start + 2 * kSecondNs, true, false, true},         // asked for
      {start + 3 * kSecondNs, false, true, true},         // the device's refresh
      {start + 3 * kSecondNs + 1, false, false, false},   // two refreshes made one key frame
      {start + 13 * kSecondNs - 1, false, false, false},  // just inside the period
      {start + 13 * kSecondNs, false, false, true},       // exactly one period after the last
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].refresh) {
      relay->requestRefresh();
      relay->requestRefresh();
    }
    const auto type = steps[i].requested ? VideoFrameType::key : VideoFrameType::delta;
    ASSERT_EQ(encoder->encode(frameAt(steps[i].at), {type}), kVideoCodecOK);
    EXPECT_EQ(session().submitted.back().forceKeyFrame, steps[i].key) << "step " << i;
  }
}

TEST_F(DesktopHEVCEncoderTest, EachPictureGetsTheFloorOfItsKindSetOnlyWhenItChanges) {
  // base 28 at 3000 kbps: first key 48, delta 28, later key round(40 - 10 log2(0.6)) = 47.
  auto encoder = makeEncoder();
  ASSERT_EQ(encoder->startEncode(settings(3000), 8), kVideoCodecOK);
  ASSERT_EQ(encoder->encode(frameAt(kSecondNs), {VideoFrameType::delta}), kVideoCodecOK);
  ASSERT_EQ(encoder->encode(frameAt(2 * kSecondNs), {VideoFrameType::delta}), kVideoCodecOK);
  ASSERT_EQ(encoder->encode(frameAt(3 * kSecondNs), {VideoFrameType::delta}), kVideoCodecOK);
  ASSERT_EQ(encoder->encode(frameAt(4 * kSecondNs), {VideoFrameType::key}), kVideoCodecOK);
  ASSERT_EQ(encoder->setRates(1000, 60), kVideoCodecOK);
  ASSERT_EQ(encoder->encode(frameAt(5 * kSecondNs), {VideoFrameType::delta}), kVideoCodecOK);
  EXPECT_EQ(floors(), (std::vector<std::int64_t>{28, 48, 28, 47, 34}));

  // Without the key-frame budget a forced key frame gets the delta floor.
  auto plain = makeEncoder({{"HX_HEVC_KEYFRAME_BUDGET", "0"}});
  ASSERT_EQ(plain->startEncode(settings(3000), 8), kVideoCodecOK);
  ASSERT_EQ(plain->encode(frameAt(kSecondNs), {VideoFrameType::delta}), kVideoCodecOK);
  ASSERT_EQ(plain->encode(frameAt(2 * kSecondNs), {VideoFrameType::key}), kVideoCodecOK);
  EXPECT_EQ(floors(), (std::vector<std::int64_t>{28}));
}

TEST_F(DesktopHEVCEncoderTest, ImagesAreAnnexBWithParameterSetsInFrontOfKeyFrames) {
  sessions.script.holdOutput = true;
  auto encoder = makeEncoder();
  ASSERT_EQ(encoder->startEncode(settings(), 8), kVideoCodecOK);
  const DesktopCaptureMetadata metadata(4, 77, 0.5, false);
  relay->noteContent(metadata, loop.now());
  ASSERT_EQ(encoder->encode(frameAt(5 * kSecondNs + 1234567, metadata), {VideoFrameType::delta}),
            kVideoCodecOK);
  clockNow += milliseconds(12);
  session().emit(0);
  ASSERT_EQ(images.size(), 1u);
  const Bytes expected = {0, 0, 0, 1,    0x40, 0x01, 0x0c, 0, 0, 0, 1,    0x42, 0x01, 0x01, 0,
                          0, 0, 1, 0x44, 0x01, 0xc1, 0,    0, 0, 1, 0x28, 0x01, 0xaf, 0};
  EXPECT_EQ(images[0].buffer, expected);
  EXPECT_EQ(images[0].frameType, VideoFrameType::key);
  EXPECT_EQ(images[0].encodedWidth, 64);
  EXPECT_EQ(images[0].encodedHeight, 48);
  EXPECT_EQ(images[0].captureTimeMs, 5001);
  EXPECT_EQ(images[0].timeStamp, frameAt(5 * kSecondNs + 1234567).timeStamp);
  EXPECT_EQ(images[0].encodeStartMs, 1000000);
  EXPECT_EQ(images[0].encodeFinishMs, 1000012);
  EXPECT_EQ(images[0].contentType, VideoContentType::screenshare);
  const auto snapshot = relay->snapshot(loop.now());
  EXPECT_EQ(snapshot.encodedFrames, 1);
  EXPECT_EQ(snapshot.keyframeCount, 1);
  EXPECT_EQ(snapshot.distinctContentEncodedFrames, 1);

  ASSERT_EQ(encoder->encode(frameAt(6 * kSecondNs, metadata), {VideoFrameType::delta}),
            kVideoCodecOK);
  session().emit(1);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[1].buffer, (Bytes{0, 0, 0, 1, 0x02, 0x01, 0xaf, 1}));
  EXPECT_EQ(images[1].frameType, VideoFrameType::delta);
}

TEST_F(DesktopHEVCEncoderTest, OutputsThatCannotBeDeliveredFreeTheEncoderAndSayNothing) {
  sessions.script.holdOutput = true;
  auto encoder = makeEncoder();
  ASSERT_EQ(encoder->startEncode(settings(), 8), kVideoCodecOK);
  Bytes leftover = {0, 0, 0, 2, 0x02, 0x01, 0, 0};
  video::EncodedSample malformed{leftover, true, &session().format};
  video::FormatDescription noSets{64, 48, {}};
  Bytes key = {0, 0, 0, 2, 0x28, 0x01};
  video::EncodedSample keyWithoutSets{key, std::nullopt, &noSets};
  video::EncodedSample noFormat{key, true, nullptr};
  struct Case {
    const char* name;
    video::Status status;
    std::uint32_t flags;
    const video::EncodedSample* sample;
    int failures;
  };
  const std::vector<Case> cases = {
      {"two bytes left over", video::statusOK, 0, &malformed, 0},
      {"key frame without parameter sets", video::statusOK, 0, &keyWithoutSets, 0},
      {"no format", video::statusOK, 0, &noFormat, 0},
      {"dropped", video::statusOK, video::infoFrameDropped, &malformed, 0},
      {"no sample", video::statusOK, 0, nullptr, 0},
      {"an error", video::parameterError, 0, nullptr, 0},
      {"a malfunction", video::encoderMalfunction, 0, nullptr, 1},
  };
  std::int64_t at = kSecondNs;
  for (const Case& c : cases) {
    failures = 0;
    ASSERT_EQ(encoder->encode(frameAt(at += kSecondNs), {VideoFrameType::delta}), kVideoCodecOK)
        << c.name;
    EXPECT_TRUE(relay->encoderBusy()) << c.name;
    session().emit(session().submitted.size() - 1, c.status, c.flags, c.sample);
    loop.runUntilIdle();
    EXPECT_FALSE(relay->encoderBusy()) << c.name;
    EXPECT_EQ(failures, c.failures) << c.name;
  }
  EXPECT_TRUE(images.empty());
  // A sample without the attachment is a key frame and gets the parameter sets.
  ASSERT_EQ(encoder->encode(frameAt(at += kSecondNs), {VideoFrameType::delta}), kVideoCodecOK);
  video::EncodedSample unmarked{key, std::nullopt, &session().format};
  session().emit(session().submitted.size() - 1, video::statusOK, 0, &unmarked);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].frameType, VideoFrameType::key);
  EXPECT_EQ(images[0].buffer.size(), 3 * 4 + 9 + 4 + 2);
}

TEST_F(DesktopHEVCEncoderTest, RefusedSubmissionsAndPicturesWithoutABuffer) {
  auto encoder = makeEncoder();
  ASSERT_EQ(encoder->startEncode(settings(), 8), kVideoCodecOK);
  EXPECT_EQ(encoder->encode(DesktopVideoFrame{nullptr, 0, 0}, {VideoFrameType::delta}),
            kVideoCodecError);
  session().encodeStatus = video::encoderMalfunction;
  EXPECT_EQ(encoder->encode(frameAt(kSecondNs), {VideoFrameType::delta}), kVideoCodecError);
  loop.runUntilIdle();
  EXPECT_EQ(failures, 1);
  EXPECT_FALSE(relay->encoderBusy());
  session().encodeStatus = video::parameterError;
  EXPECT_EQ(encoder->encode(frameAt(2 * kSecondNs), {VideoFrameType::delta}), kVideoCodecError);
  loop.runUntilIdle();
  EXPECT_EQ(failures, 1);
  // Nothing was left inside: the next picture goes in.
  session().encodeStatus = video::statusOK;
  EXPECT_EQ(encoder->encode(frameAt(3 * kSecondNs), {VideoFrameType::delta}), kVideoCodecOK);
  EXPECT_EQ(session().submitted.size(), 1u);
}

TEST_F(DesktopHEVCEncoderTest, TraceLinesForKeyFramesAndSlowPictures) {
  sessions.script.holdOutput = true;
  auto encoder = makeEncoder({{"HX_HEVC_TRACE", "1"}, {"HX_HEVC_TRACE_RATES", "1"}});
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(encoder->startEncode(settings(), 8), kVideoCodecOK);
  ASSERT_EQ(encoder->setRates(2500, 30), kVideoCodecOK);
  const auto encodeTaking = [&](std::int64_t at, int ms) {
    ASSERT_EQ(encoder->encode(frameAt(at), {VideoFrameType::delta}), kVideoCodecOK);
    clockNow += milliseconds(ms);
    session().emit(session().submitted.size() - 1);
  };
  encodeTaking(kSecondNs, 5);       // key: traced
  encodeTaking(2 * kSecondNs, 30);  // quick enough: not traced
  encodeTaking(3 * kSecondNs, 31);  // slow: traced
  const std::string trace = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(trace.find("HEVC minimum QP status=0 effective=28\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("HEVC rate target=2500kbps requested=2500kbps fps=30\n"), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("HEVC frame key=true bytes=29 encodeMS=5 at=1000005 rtp="),
            std::string::npos)
      << trace;
  EXPECT_EQ(trace.find("encodeMS=30"), std::string::npos) << trace;
  EXPECT_NE(trace.find("HEVC frame key=false bytes=8 encodeMS=31 at=1000066 rtp="),
            std::string::npos)
      << trace;
}

TEST_F(DesktopHEVCEncoderTest, ReleaseFlushesAndHandsTheRelayBackAndANewerOwnerKeepsIt) {
  sessions.script.holdOutput = true;
  auto first = makeEncoder();
  ASSERT_EQ(first->startEncode(settings(), 8), kVideoCodecOK);
  ASSERT_EQ(first->encode(frameAt(kSecondNs), {VideoFrameType::delta}), kVideoCodecOK);
  auto& firstSession = session();
  // A second start flushes the first session before making the next.
  ASSERT_EQ(first->startEncode(settings(), 8), kVideoCodecOK);
  EXPECT_EQ(firstSession.completed, 1);
  EXPECT_TRUE(firstSession.invalidated);
  EXPECT_EQ(images.size(), 1u);

  auto second = makeEncoder();
  ASSERT_EQ(second->startEncode(settings(), 8), kVideoCodecOK);
  const std::int64_t epoch = relay->currentEpoch();
  EXPECT_EQ(relay->encoderOwner(), second->encoderID());
  EXPECT_EQ(first->release(), kVideoCodecOK);
  EXPECT_EQ(relay->encoderOwner(), second->encoderID());
  EXPECT_EQ(relay->currentEpoch(), epoch);
  EXPECT_EQ(second->release(), kVideoCodecOK);
  EXPECT_FALSE(relay->encoderOwner());
  EXPECT_FALSE(relay->encoderReady());
  EXPECT_EQ(second->release(), kVideoCodecOK);
}

}  // namespace
}  // namespace hx
