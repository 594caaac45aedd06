#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "platform/video/compression_session.h"
#include "tests/platform/video/session_outputs.h"
#include "tests/support/h264_stream.h"
#include "tests/support/hevc_stream_check.h"
#include "tests/support/test_pictures.h"
#include "tests/support/thread_affinity.h"

namespace hx::video {
namespace {

using test::desktopPicture;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr Seconds kFrame{1.0 / 30};

using Output = test::SessionOutput;

// NAL unit types of a length-prefixed sample; empty when the lengths do not
// walk the sample exactly.
std::vector<int> nalTypes(const Bytes& sample) {
  std::vector<int> types;
  for (const ByteView unit : test::lengthPrefixedUnits(sample))
    types.push_back((unit[0] >> 1) & 0x3f);
  return types;
}

class X265CompressionSessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<CompressionSession> makeSession(
      int width = kWidth, int height = kHeight,
      PixelBuffer::Format format = PixelBuffer::Format::nv12) {
    std::unique_ptr<CompressionSession> session;
    EXPECT_EQ(createCompressionSession({Codec::hevc, width, height, {true, true}, format},
                                       test::recordOutputs(outputs), session),
              statusOK);
    return session;
  }

  // Encodes `count` pictures of a scrolling desktop, one scroll step each.
  void encodeScrolling(CompressionSession& session, int count, int firstScroll = 0) {
    for (int i = 0; i < count; ++i) {
      const std::int64_t at = std::int64_t(nextPicture_++) * 33333333;
      ASSERT_EQ(session.encodeFrame(desktopPicture(kWidth, kHeight, firstScroll + i), at, kFrame,
                                    {}, nullptr),
                statusOK);
    }
  }

  std::vector<Bytes> stream() const {
    std::vector<Bytes> units;
    for (const Output& output : outputs) units.push_back(test::annexBOf(output));
    return units;
  }

  std::vector<Output> outputs;

 private:
  int nextPicture_ = 0;
};

TEST_F(X265CompressionSessionTest, PropertiesAnswerTheirStatuses) {
  auto session = makeSession();
  struct Case {
    Property property;
    PropertyValue value;
    Status status;
  };
  const std::vector<Case> cases = {
      {Property::realTime, true, statusOK},
      {Property::realTime, std::int64_t{1}, parameterError},
      {Property::allowFrameReordering, false, statusOK},
      {Property::allowFrameReordering, true, propertyNotSupported},
      {Property::profileLevel, std::string(profileHEVCMainAutoLevel), statusOK},
      {Property::profileLevel, std::string("HEVC_Main10_AutoLevel"), propertyNotSupported},
      {Property::maxKeyFrameInterval, std::int64_t{7200}, statusOK},
      {Property::maxKeyFrameInterval, std::int64_t{-1}, parameterError},
      {Property::maxKeyFrameIntervalDuration, 120.0, statusOK},
      {Property::expectedFrameRate, std::int64_t{0}, statusOK},
      {Property::averageBitRate, std::int64_t{100000}, statusOK},
      {Property::averageBitRate, std::int64_t{0}, parameterError},
      {Property::maxFrameDelayCount, std::int64_t{1}, statusOK},
      {Property::minAllowedFrameQP, std::int64_t{51}, statusOK},
      {Property::minAllowedFrameQP, std::int64_t{52}, parameterError},
      {Property::minAllowedFrameQP, 28.0, parameterError},
      {Property::dataRateLimits, std::vector<double>{200000, 0.2}, statusOK},
      {Property::dataRateLimits, std::vector<double>{}, statusOK},
      {Property::dataRateLimits, std::vector<double>{200000}, parameterError},
      {Property::dataRateLimits, std::vector<double>{0, 0.2}, parameterError},
      {Property::usingHardwareAcceleratedVideoEncoder, true, propertyNotSupported},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session->setProperty(c.property, c.value), c.status) << static_cast<int>(c.property);
  }
  EXPECT_EQ(session->copyProperty(Property::usingHardwareAcceleratedVideoEncoder),
            PropertyValue(true));
  EXPECT_EQ(session->copyProperty(Property::minAllowedFrameQP), PropertyValue(std::int64_t{51}));
  EXPECT_EQ(session->copyProperty(Property::maxKeyFrameInterval),
            PropertyValue(std::int64_t{7200}));
  // Several at once stop at the first refusal.
  EXPECT_EQ(session->setProperties({{Property::realTime, true},
                                    {Property::allowFrameReordering, true},
                                    {Property::averageBitRate, std::int64_t{5000000}}}),
            propertyNotSupported);
  EXPECT_EQ(session->copyProperty(Property::averageBitRate), PropertyValue(std::int64_t{100000}));
}

TEST_F(X265CompressionSessionTest, SamplesAreLengthPrefixedWithTheParameterSetsBeside) {
  auto session = makeSession();
  ASSERT_EQ(session->prepareToEncodeFrames(), statusOK);
  auto reference = std::make_shared<int>(7);
  ASSERT_EQ(session->encodeFrame(desktopPicture(kWidth, kHeight, 0), 0, kFrame, {}, reference),
            statusOK);
  encodeScrolling(*session, 3, 1);
  ASSERT_EQ(outputs.size(), 4u);
  EXPECT_EQ(outputs[0].frame, reference);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i].status, statusOK);
    const std::vector<int> types = nalTypes(outputs[i].data);
    ASSERT_FALSE(types.empty()) << "sample " << i;
    // Slices only: parameter sets live in the format description.
    for (const int type : types) EXPECT_LT(type, 32) << "sample " << i;
    EXPECT_EQ(outputs[i].format.width, kWidth);
    EXPECT_EQ(outputs[i].format.height, kHeight);
  }
  EXPECT_FALSE(outputs[0].notSync.value_or(false));
  const int firstType = nalTypes(outputs[0].data).front();
  EXPECT_TRUE(firstType == 19 || firstType == 20) << firstType;  // IDR
  EXPECT_EQ(outputs[1].notSync, true);
  ASSERT_EQ(outputs[0].format.parameterSets.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ((outputs[0].format.parameterSets[i][0] >> 1) & 0x3f, 32 + i);

  const auto check = test::checkHevcStream(stream());
  EXPECT_FALSE(check.decodeFailed);
  EXPECT_EQ(check.decodedPictures, 4);
}

// A moving 1080p picture, NV12 and I420 (a misread chroma plane would fall
// far below the floor), with a key frame asked for on the sixth; whatever
// CPUs the encoding thread may use.
TEST_F(X265CompressionSessionTest, EveryFrameOfAMovingPictureDecodesCloseToItsSource) {
  double lowest = std::numeric_limits<double>::infinity();
  constexpr int kFullWidth = 1920;
  constexpr int kFullHeight = 1080;
  constexpr int kPictures = 8;
  constexpr int kForcedKey = 5;
  // At 20 Mbit/s the session's rate control gives every picture 33.5 dB or
  // more, on any number of CPUs (measured).
  constexpr double kPsnrFloor = 28;
  for (const auto format : {PixelBuffer::Format::nv12, PixelBuffer::Format::i420}) {
    SCOPED_TRACE(format == PixelBuffer::Format::nv12 ? "NV12" : "I420");
    outputs.clear();
    auto session = makeSession(kFullWidth, kFullHeight, format);
    ASSERT_EQ(session->setProperties({{Property::expectedFrameRate, std::int64_t{30}},
                                      {Property::averageBitRate, std::int64_t{20000000}}}),
              statusOK);
    std::vector<std::shared_ptr<test::MemoryPicture>> sources;
    for (int i = 0; i < kPictures; ++i) {
      sources.push_back(test::movingPicture(kFullWidth, kFullHeight, i, format));
      ASSERT_EQ(session->encodeFrame(sources.back(), i * 33333333LL, kFrame,
                                     {.forceKeyFrame = i == kForcedKey}, nullptr),
                statusOK);
      ASSERT_EQ(outputs.size(), std::size_t(i) + 1);
    }
    test::VideoDecoder decoder(test::DecodedCodec::hevc);
    for (int i = 0; i < kPictures; ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      EXPECT_EQ(outputs[std::size_t(i)].key(), i == 0 || i == kForcedKey);
      const auto decoded = decoder.decode(test::annexBOf(outputs[std::size_t(i)]));
      ASSERT_TRUE(decoded.has_value());
      const double quality = test::psnr(*decoded, *sources[std::size_t(i)]);
      lowest = std::min(lowest, quality);
      EXPECT_GT(quality, kPsnrFloor);
    }
  }
  // The lowest quality any picture came out at, for comparing machines.
  RecordProperty("lowestPsnr", std::to_string(lowest));
}

TEST_F(X265CompressionSessionTest, KeyFramesComeWhenForcedAndWhenAnIntervalRunsOut) {
  auto session = makeSession();
  ASSERT_EQ(session->setProperty(Property::maxKeyFrameInterval, std::int64_t{4}), statusOK);
  encodeScrolling(*session, 6);  // key at 0 and 4
  ASSERT_EQ(session->encodeFrame(desktopPicture(kWidth, kHeight, 9), 6 * 33333333, kFrame,
                                 {.forceKeyFrame = true}, nullptr),
            statusOK);
  std::vector<bool> keys;
  for (const Output& output : outputs) keys.push_back(!output.notSync.value_or(false));
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, false, true, false, true}));

  // By duration: pictures 2.5 s apart with a 2 s period.
  outputs.clear();
  auto timed = makeSession();
  ASSERT_EQ(timed->setProperty(Property::maxKeyFrameIntervalDuration, 2.0), statusOK);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(timed->encodeFrame(desktopPicture(kWidth, kHeight, i), std::int64_t(i) * 1250000000,
                                 kFrame, {}, nullptr),
              statusOK);
  }
  keys.clear();
  for (const Output& output : outputs) keys.push_back(!output.notSync.value_or(false));
  EXPECT_EQ(keys, (std::vector<bool>{true, false, true, false}));
}

TEST_F(X265CompressionSessionTest, EveryPictureTakesTheMinimumQPInForceWhenItWasSubmitted) {
  auto session = makeSession();
  ASSERT_EQ(session->setProperty(Property::averageBitRate, std::int64_t{20000000}), statusOK);
  // A generous rate would choose fine quantisers; each floor holds for its picture.
  const std::vector<int> floors = {48, 28, 28, 40, 18, 34, 22, 28};
  for (std::size_t i = 0; i < floors.size(); ++i) {
    ASSERT_EQ(session->setProperty(Property::minAllowedFrameQP, std::int64_t{floors[i]}), statusOK);
    ASSERT_EQ(session->encodeFrame(desktopPicture(kWidth, kHeight, int(i)),
                                   std::int64_t(i) * 33333333, kFrame, {}, nullptr),
              statusOK);
  }
  const auto check = test::checkHevcStream(stream());
  EXPECT_FALSE(check.decodeFailed);
  EXPECT_EQ(check.decodedPictures, int(floors.size()));
  EXPECT_FALSE(check.blockQPDeltas);
  ASSERT_EQ(check.pictureQPs.size(), floors.size());
  for (std::size_t i = 0; i < floors.size(); ++i)
    EXPECT_GE(check.pictureQPs[i], floors[i]) << "picture " << i;
  // At this rate nothing needs more than the floor.
  EXPECT_EQ(check.pictureQPs, floors);
}

TEST_F(X265CompressionSessionTest, TheStreamKeepsItsAverageBitRate) {
  for (const std::int64_t rate : {500000, 2000000}) {
    outputs.clear();
    auto session = makeSession();
    ASSERT_EQ(session->setProperty(Property::averageBitRate, rate), statusOK);
    encodeScrolling(*session, 60);
    std::size_t bytes = 0;
    for (std::size_t i = 10; i < outputs.size(); ++i) bytes += outputs[i].data.size();
    const double measured = double(bytes) * 8 / (50 * kFrame.count());
    EXPECT_GT(measured, rate * 0.6) << rate;
    EXPECT_LT(measured, rate * 1.4) << rate;
  }
}

TEST_F(X265CompressionSessionTest, ADataRateWindowCapsWhatABurstMaySend) {
  // The window holds the average rate's bytes for 0.2 s, as the encoder sets it.
  const std::int64_t rate = 2000000;
  const double windowBytes = rate / 8.0 * 0.2;
  auto session = makeSession();
  ASSERT_EQ(session->setProperty(Property::averageBitRate, rate), statusOK);
  ASSERT_EQ(session->setProperty(Property::dataRateLimits, std::vector<double>{windowBytes, 0.2}),
            statusOK);
  // A still screen, then a page that scrolls fast.
  for (int i = 0; i < 10; ++i) encodeScrolling(*session, 1, 0);
  for (int i = 0; i < 20; ++i) encodeScrolling(*session, 1, 5 * i + 5);
  // Past the first key frame, six pictures (0.2 s) stay near the window: a
  // picture that costs more than foreseen is paid for by the next ones.
  for (std::size_t i = 1; i + 6 <= outputs.size(); ++i) {
    std::size_t bytes = 0;
    for (std::size_t k = i; k < i + 6; ++k) bytes += outputs[k].data.size();
    EXPECT_LT(double(bytes), windowBytes * 1.25) << "pictures " << i << "...";
  }
}

TEST_F(X265CompressionSessionTest, EveryPixelFormatAndSizeIsEncoded) {
  using Format = PixelBuffer::Format;
  for (const Format format : {Format::nv12, Format::i420, Format::bgra}) {
    outputs.clear();
    auto session = makeSession(kWidth, kHeight, format);
    ASSERT_EQ(
        session->encodeFrame(desktopPicture(kWidth, kHeight, 0, format), 0, kFrame, {}, nullptr),
        statusOK);
    // Another size is scaled to the session's.
    ASSERT_EQ(
        session->encodeFrame(desktopPicture(320, 180, 1, format), 33333333, kFrame, {}, nullptr),
        statusOK);
    const auto check = test::checkHevcStream(stream());
    EXPECT_EQ(check.decodedPictures, 2) << static_cast<int>(format);
  }
}

TEST_F(X265CompressionSessionTest, NothingComesOutOfAnInvalidatedSession) {
  auto session = makeSession();
  encodeScrolling(*session, 1);
  session->invalidate();
  EXPECT_EQ(session->encodeFrame(desktopPicture(kWidth, kHeight, 1), 1, kFrame, {}, nullptr),
            invalidSession);
  EXPECT_EQ(session->completeFrames(), invalidSession);
  EXPECT_EQ(session->setProperty(Property::realTime, true), invalidSession);
  EXPECT_EQ(outputs.size(), 1u);
}

// A still screen: pictures marked unchanged. The first one after a change
// refines it at the floor; from then on the device gets repeats, which
// decode to exactly the picture before, cost next to nothing, and leave the
// stream as it was for what comes after: a key frame asked for meanwhile,
// and a change. Sizes whose coding trees run over the right or bottom edge
// (640 x 360, 1000 x 600) beside whole ones.
TEST_F(X265CompressionSessionTest, UnchangedPicturesRepeatTheOneBeforeAndTheStreamGoesOn) {
  const std::vector<test::StillStep> steps = {
      {0},       {1},       {1, true}, {1, true}, {1, true}, {1, true}, {1, true, true},
      {1, true}, {1, true}, {2},       {2, true}, {2, true}, {2, true}, {3},
  };
  struct Size {
    int width;
    int height;
  };
  for (const Size size : {Size{640, 360}, Size{1000, 600}, Size{1920, 1080}}) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    auto session = makeSession(size.width, size.height);
    ASSERT_EQ(session->setProperties({{Property::expectedFrameRate, std::int64_t{30}},
                                      {Property::averageBitRate, std::int64_t{20000000}},
                                      {Property::minAllowedFrameQP, std::int64_t{30}}}),
              statusOK);
    EXPECT_EQ(test::encodeStillSteps(*session, outputs, test::DecodedCodec::hevc, size.width,
                                     size.height, steps, 28),
              6);
  }
}

// Minutes of a still screen at two pictures a second: however long the
// repeats run, the device's picture never gets worse, and a change after
// them shows as it would have without.
TEST_F(X265CompressionSessionTest, AChangeAfterALongStillPeriodDecodesAsBefore) {
  constexpr int kStillPictures = 300;
  constexpr double kPsnrFloor = 28;
  auto session = makeSession();
  ASSERT_EQ(session->setProperties({{Property::expectedFrameRate, std::int64_t{30}},
                                    {Property::averageBitRate, std::int64_t{5000000}},
                                    {Property::minAllowedFrameQP, std::int64_t{30}}}),
            statusOK);
  test::VideoDecoder decoder(test::DecodedCodec::hevc);
  std::int64_t at = 0;
  const auto encode = [&](int content, bool unchanged) {
    const auto source = test::movingPicture(kWidth, kHeight, content);
    EXPECT_EQ(session->encodeFrame(source, at, kFrame, {.unchanged = unchanged}, nullptr),
              statusOK);
    at += 500000000;
    const auto decoded = decoder.decode(test::annexBOf(outputs.back()));
    return decoded ? test::psnr(*decoded, *source) : 0.0;
  };
  EXPECT_GT(encode(0, false), kPsnrFloor);
  double shown = encode(1, false);
  EXPECT_GT(shown, kPsnrFloor);
  for (int i = 0; i < kStillPictures; ++i) {
    SCOPED_TRACE("still picture " + std::to_string(i));
    const double quality = encode(1, true);
    EXPECT_GE(quality, shown - 0.01);
    shown = quality;
  }
  for (int content = 2; content < 5; ++content) {
    SCOPED_TRACE("change " + std::to_string(content));
    EXPECT_GT(encode(content, false), kPsnrFloor);
    EXPECT_GT(encode(content, true), kPsnrFloor);
  }
  EXPECT_EQ(outputs.size(), std::size_t(kStillPictures) + 8);
}

// x265's pool threads would otherwise spread over every CPU of the machine.
TEST_F(X265CompressionSessionTest, TheEncodersThreadsStayOnTheCPUsOfTheThreadThatOpenedIt) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(test::allowedCPUs().at(0), &one);
  std::unique_ptr<CompressionSession> session;
  const auto started = test::threadsStartedWhileNarrowed(one, [&] {
    session = makeSession();
    encodeScrolling(*session, 2);
  });
  ASSERT_EQ(outputs.size(), 2u);
  for (const auto& [thread, cpus] : started)
    EXPECT_TRUE(CPU_EQUAL(&cpus, &one)) << "thread " << thread << " on " << CPU_COUNT(&cpus);
  EXPECT_GT(started.size(), 0u);
  session->invalidate();
}

TEST(X265Availability, TheHostHasAnHevcEncoder) { EXPECT_TRUE(hevcEncoderAvailable()); }

}  // namespace
}  // namespace hx::video
