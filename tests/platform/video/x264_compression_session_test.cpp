#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/video/compression_session.h"
#include "tests/platform/video/session_outputs.h"
#include "tests/support/h264_stream.h"
#include "tests/support/test_pictures.h"
#include "tests/support/thread_affinity.h"

namespace hx::video {
namespace {

using test::movingPicture;

constexpr int kH264Width = 640;
constexpr int kH264Height = 360;
constexpr Seconds kH264Frame{1.0 / 30};
// Luma and chroma together, at 20 Mbit/s for 640x360 (key pictures, held
// to one frame interval's bits, come out near 32 dB): far above a misread
// chroma plane or a broken reference (about 20 dB and below).
constexpr double kPsnrFloor = 28;

using H264Output = test::SessionOutput;

class X264CompressionSessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<CompressionSession> makeSession(int width = kH264Width,
                                                  int height = kH264Height) {
    std::unique_ptr<CompressionSession> session;
    EXPECT_EQ(createCompressionSession({Codec::h264, width, height, {}, PixelBuffer::Format::nv12},
                                       test::recordOutputs(outputs), session),
              statusOK);
    return session;
  }

  std::vector<H264Output> outputs;
};

TEST_F(X264CompressionSessionTest, PropertiesAnswerTheirStatuses) {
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
      {Property::profileLevel, std::string(profileH264ConstrainedBaseline52), statusOK},
      {Property::profileLevel, std::string(profileHEVCMainAutoLevel), propertyNotSupported},
      {Property::profileLevel, std::int64_t{1}, parameterError},
      {Property::maxKeyFrameInterval, std::int64_t{7200}, statusOK},
      {Property::maxKeyFrameInterval, std::int64_t{-1}, parameterError},
      {Property::maxKeyFrameIntervalDuration, 120.0, statusOK},
      {Property::expectedFrameRate, std::int64_t{30}, statusOK},
      {Property::expectedFrameRate, std::int64_t{-1}, parameterError},
      {Property::averageBitRate, std::int64_t{2000000}, statusOK},
      {Property::averageBitRate, std::int64_t{0}, parameterError},
      {Property::maxFrameDelayCount, std::int64_t{1}, statusOK},
      // Rate control is x264's own: no per-picture floor, no windows.
      {Property::minAllowedFrameQP, std::int64_t{28}, propertyNotSupported},
      {Property::dataRateLimits, std::vector<double>{200000, 0.2}, propertyNotSupported},
      {Property::usingHardwareAcceleratedVideoEncoder, true, propertyNotSupported},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session->setProperty(c.property, c.value), c.status) << static_cast<int>(c.property);
  }
  EXPECT_EQ(session->copyProperty(Property::usingHardwareAcceleratedVideoEncoder),
            PropertyValue(false));
  EXPECT_EQ(session->copyProperty(Property::profileLevel),
            PropertyValue(std::string(profileH264ConstrainedBaseline52)));
  EXPECT_EQ(session->copyProperty(Property::averageBitRate), PropertyValue(std::int64_t{2000000}));
  // Several at once stop at the first refusal.
  EXPECT_EQ(session->setProperties({{Property::realTime, true},
                                    {Property::allowFrameReordering, true},
                                    {Property::averageBitRate, std::int64_t{5000000}}}),
            propertyNotSupported);
  EXPECT_EQ(session->copyProperty(Property::averageBitRate), PropertyValue(std::int64_t{2000000}));

  // The profile is written into the stream when x264 opens; later it stays.
  ASSERT_EQ(session->prepareToEncodeFrames(), statusOK);
  EXPECT_EQ(session->setProperty(Property::profileLevel, std::string(profileH264ConstrainedHigh52)),
            propertyNotSupported);
  EXPECT_EQ(
      session->setProperty(Property::profileLevel, std::string(profileH264ConstrainedBaseline52)),
      statusOK);
}

TEST_F(X264CompressionSessionTest,
       EachProfileWritesItsFlagsAndEveryPictureDecodesCloseToItsSource) {
  double lowest = std::numeric_limits<double>::infinity();
  struct Case {
    const char* profile;
    int profileIdc;
    int constraintFlags;
  };
  const Case cases[] = {
      {profileH264ConstrainedHigh52, 100, 0x0c},
      {profileH264ConstrainedBaseline52, 66, 0xe0},
  };
  constexpr int kPictures = 12;
  constexpr int kForcedKey = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    outputs.clear();
    auto session = makeSession();
    ASSERT_EQ(session->setProperties({{Property::profileLevel, std::string(c.profile)},
                                      {Property::expectedFrameRate, std::int64_t{30}},
                                      {Property::averageBitRate, std::int64_t{20000000}}}),
              statusOK);
    std::vector<std::shared_ptr<test::MemoryPicture>> sources;
    for (int i = 0; i < kPictures; ++i) {
      sources.push_back(movingPicture(kH264Width, kH264Height, i));
      auto reference = std::make_shared<int>(i);
      ASSERT_EQ(session->encodeFrame(sources.back(), std::int64_t(i) * 33333333, kH264Frame,
                                     {.forceKeyFrame = i == kForcedKey}, reference),
                statusOK);
      // Out of the call that put it in.
      ASSERT_EQ(outputs.size(), std::size_t(i) + 1);
      EXPECT_EQ(outputs.back().frame, reference);
    }

    test::H264Decoder decoder;
    for (int i = 0; i < kPictures; ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      const H264Output& out = outputs[std::size_t(i)];
      EXPECT_EQ(out.status, statusOK);
      EXPECT_EQ(out.key(), i == 0 || i == kForcedKey);
      ASSERT_EQ(out.format.parameterSets.size(), 2u);
      const ByteView sps = out.format.parameterSets[0];
      EXPECT_EQ(sps[0] & 0x1f, 7);
      EXPECT_EQ(out.format.parameterSets[1][0] & 0x1f, 8);
      const test::H264SequenceHeader header = test::readSequenceHeader(sps);
      EXPECT_EQ(header.profileIdc, c.profileIdc);
      EXPECT_EQ(header.constraintFlags, c.constraintFlags);
      EXPECT_LE(header.levelIdc, 52);
      EXPECT_EQ(out.format.width, kH264Width);
      EXPECT_EQ(out.format.height, kH264Height);
      // Slices only, each an IDR slice of type I in a key picture and a P
      // slice otherwise: never a B-slice.
      const std::vector<ByteView> units = test::lengthPrefixedUnits(out.data);
      ASSERT_FALSE(units.empty());
      for (const ByteView unit : units) {
        EXPECT_EQ(unit[0] & 0x1f, out.key() ? 5 : 1);
        EXPECT_EQ(test::sliceTypeOf(unit), out.key() ? 2 : 0);
      }
      const auto decoded = decoder.decode(test::annexBOf(out));
      ASSERT_TRUE(decoded.has_value());
      const double quality = test::psnr(*decoded, *sources[std::size_t(i)]);
      lowest = std::min(lowest, quality);
      EXPECT_GT(quality, kPsnrFloor);
    }
  }
  // The lowest quality any picture came out at, for comparing machines.
  RecordProperty("lowestPsnr", std::to_string(lowest));
}

// A still screen in either profile (CABAC and CAVLC): pictures marked
// unchanged. The first one after a change is encoded again, which refines
// it; from then on the device gets repeats, which decode to exactly the
// picture before, cost next to nothing, and leave the stream as it was for
// what comes after: a key frame asked for meanwhile, and changes, after a
// long run of repeats too. A height of 600 is coded as 608.
TEST_F(X264CompressionSessionTest, UnchangedPicturesRepeatTheOneBeforeAndTheStreamGoesOn) {
  std::vector<test::StillStep> steps = {
      {0}, {1}, {1, true}, {1, true}, {1, true}, {1, true, true}, {1, true}, {1, true}, {2},
  };
  for (int i = 0; i < 40; ++i) steps.push_back({2, true});
  for (const int content : {3, 4}) {
    steps.push_back({content});
    steps.push_back({content, true});
    steps.push_back({content, true});
  }
  struct Case {
    const char* profile;
    int width;
    int height;
  };
  for (const Case c : {Case{profileH264ConstrainedHigh52, 640, 360},
                       Case{profileH264ConstrainedBaseline52, 640, 360},
                       Case{profileH264ConstrainedHigh52, 1000, 600}}) {
    SCOPED_TRACE(std::string(c.profile) + " " + std::to_string(c.width) + " x " +
                 std::to_string(c.height));
    auto session = makeSession(c.width, c.height);
    ASSERT_EQ(session->setProperties({{Property::profileLevel, std::string(c.profile)},
                                      {Property::expectedFrameRate, std::int64_t{30}},
                                      {Property::averageBitRate, std::int64_t{20000000}}}),
              statusOK);
    EXPECT_EQ(test::encodeStillSteps(*session, outputs, test::DecodedCodec::h264, c.width, c.height,
                                     steps, kPsnrFloor),
              2 + 1 + 39 + 2);
  }
}

TEST_F(X264CompressionSessionTest, KeyFramesComeWhenForcedAndWhenAnIntervalRunsOut) {
  auto session = makeSession();
  ASSERT_EQ(session->setProperty(Property::maxKeyFrameInterval, std::int64_t{4}), statusOK);
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(
        session->encodeFrame(movingPicture(kH264Width, kH264Height, i), std::int64_t(i) * 33333333,
                             kH264Frame, {.forceKeyFrame = i == 6}, nullptr),
        statusOK);
  }
  std::vector<bool> keys;
  for (const H264Output& output : outputs) keys.push_back(output.key());
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, false, true, false, true}));

  // By duration: pictures 1.25 s apart with a 2 s period.
  outputs.clear();
  auto timed = makeSession();
  ASSERT_EQ(timed->setProperty(Property::maxKeyFrameIntervalDuration, 2.0), statusOK);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(timed->encodeFrame(movingPicture(kH264Width, kH264Height, i),
                                 std::int64_t(i) * 1250000000, kH264Frame, {}, nullptr),
              statusOK);
  }
  keys.clear();
  for (const H264Output& output : outputs) keys.push_back(output.key());
  EXPECT_EQ(keys, (std::vector<bool>{true, false, true, false}));
}

TEST_F(X264CompressionSessionTest, EveryPixelFormatAndSizeIsEncoded) {
  using Format = PixelBuffer::Format;
  struct Case {
    Format format;
    int width;
    int height;
  };
  // Pictures of another size are scaled to the session's.
  const Case cases[] = {
      {Format::nv12, kH264Width, kH264Height},
      {Format::i420, kH264Width, kH264Height},
      {Format::bgra, kH264Width, kH264Height},
      {Format::nv12, 320, 180},
      {Format::i420, 320, 180},
      {Format::bgra, 320, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.format)) + " at " + std::to_string(c.width));
    outputs.clear();
    auto session = makeSession();
    ASSERT_EQ(session->setProperty(Property::averageBitRate, std::int64_t{20000000}), statusOK);
    const auto picture = c.format == Format::bgra
                             ? test::desktopPicture(c.width, c.height, 0, c.format)
                             : movingPicture(c.width, c.height, 0, c.format);
    ASSERT_EQ(session->encodeFrame(picture, 0, kH264Frame, {}, nullptr), statusOK);
    ASSERT_EQ(outputs.size(), 1u);
    test::H264Decoder decoder;
    const auto decoded = decoder.decode(test::annexBOf(outputs[0]));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, kH264Width);
    EXPECT_EQ(decoded->height, kH264Height);
    // Planar pictures of the session's size come out close to themselves:
    // their chroma was read as it lies.
    if (c.format != Format::bgra && c.width == kH264Width) {
      EXPECT_GT(test::psnr(*decoded, *picture), kPsnrFloor);
    }
  }
}

TEST_F(X264CompressionSessionTest, NothingComesOutOfAnInvalidatedSession) {
  auto session = makeSession();
  ASSERT_EQ(
      session->encodeFrame(movingPicture(kH264Width, kH264Height, 0), 0, kH264Frame, {}, nullptr),
      statusOK);
  EXPECT_EQ(session->completeFrames(), statusOK);
  session->invalidate();
  EXPECT_EQ(
      session->encodeFrame(movingPicture(kH264Width, kH264Height, 1), 1, kH264Frame, {}, nullptr),
      invalidSession);
  EXPECT_EQ(session->completeFrames(), invalidSession);
  EXPECT_EQ(session->setProperty(Property::realTime, true), invalidSession);
  EXPECT_EQ(outputs.size(), 1u);
}

// Up to 2560x1600 x264 encodes on the calling thread alone, whose slice
// threads would make the rate depend on how they interleave: on one CPU
// and on all the test may use, the same stream comes out.
TEST_F(X264CompressionSessionTest, TheStreamIsTheSameWhateverCPUsTheOpeningThreadMayUse) {
  const std::vector<int> available = test::allowedCPUs();
  if (available.size() < 2) GTEST_SKIP() << "one CPU: nothing to compare";
  const auto encode = [&] {
    auto session = makeSession(1280, 720);
    ASSERT_EQ(session->setProperty(Property::averageBitRate, std::int64_t{1000000}), statusOK);
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(session->encodeFrame(movingPicture(1280, 720, i), std::int64_t(i) * 33333333,
                                     kH264Frame, {}, nullptr),
                statusOK);
    }
  };
  const std::vector<Bytes> onOne = test::streamOnCPUs(available, 1, outputs, encode);
  ASSERT_EQ(onOne.size(), 6u);
  EXPECT_TRUE(test::streamOnCPUs(available, available.size(), outputs, encode) == onOne)
      << available.size() << " CPUs";
}

// A 4K picture gets slice threads when x264 opens; they keep the opening
// thread's CPU set without being confined.
TEST_F(X264CompressionSessionTest, TheEncodersThreadsStayOnTheCPUsOfTheThreadThatOpenedIt) {
  const std::vector<int> available = test::allowedCPUs();
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    if (available.size() < count + 1) continue;  // nothing to narrow
    SCOPED_TRACE(std::to_string(count) + " CPUs");
    outputs.clear();
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    // The last ones, away from where the test's own thread likely runs.
    for (std::size_t i = 0; i < count; ++i) CPU_SET(available[available.size() - 1 - i], &narrowed);
    std::unique_ptr<CompressionSession> session;
    const auto started = test::threadsStartedWhileNarrowed(narrowed, [&] {
      session = makeSession(3840, 2160);
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(session->encodeFrame(movingPicture(3840, 2160, i), std::int64_t(i) * 33333333,
                                       kH264Frame, {}, nullptr),
                  statusOK);
      }
    });
    ASSERT_EQ(outputs.size(), 3u);
    for (const auto& [thread, cpus] : started) {
      EXPECT_TRUE(CPU_EQUAL(&cpus, &narrowed)) << "thread " << thread << " on " << CPU_COUNT(&cpus);
    }
    // One slice thread per CPU the opener may use.
    if (count > 1) {
      EXPECT_GE(started.size(), count);
    }
    session->invalidate();
  }
}

}  // namespace
}  // namespace hx::video
