// The VP9 (libvpx) and AV1 (libaom) sessions: what each writes into its
// stream, key frames where they are asked for, the rates they keep, and
// where their threads run. Streams are read back with libavcodec.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/video/compression_session.h"
#include "tests/platform/video/session_outputs.h"
#include "tests/support/h264_stream.h"
#include "tests/support/test_pictures.h"
#include "tests/support/thread_affinity.h"

namespace hx::video {
namespace {

constexpr int kFullWidth = 1920;
constexpr int kFullHeight = 1080;
constexpr std::int64_t kFrameNs = 33333333;
constexpr Seconds kFrameSeconds{1.0 / 30};

struct FrameCodecCase {
  Codec codec;
  test::DecodedCodec decoded;
  const char* name;
};
void PrintTo(const FrameCodecCase& c, std::ostream* out) { *out << c.name; }
const FrameCodecCase kFrameCodecs[] = {
    {Codec::vp9, test::DecodedCodec::vp9, "VP9"},
    {Codec::av1, test::DecodedCodec::av1, "AV1"},
};

using FrameOutput = test::SessionOutput;

// What the stream itself says of a frame: whether it is a key frame, and
// whether it is of the one profile offered (VP9 profile 0, AV1 Main).
struct FrameHeader {
  bool key = false;
  bool profileZero = false;
};

// VP9: frame_marker "10", profile bits 0, show_existing_frame 0, then
// frame_type (0 for a key frame).
FrameHeader vp9Header(const Bytes& frame) {
  if (frame.empty()) return {};
  return {(frame[0] & 0x04) == 0, (frame[0] & 0xf8) == 0x80};
}

// AV1: a key temporal unit carries the sequence header, whose first three
// bits are seq_profile.
FrameHeader av1Header(const Bytes& unit) {
  std::size_t at = 0;
  while (at < unit.size()) {
    const int type = (unit[at] >> 3) & 0x0f;
    const bool extension = (unit[at] & 0x04) != 0;
    const bool hasSize = (unit[at] & 0x02) != 0;
    at += extension ? 2 : 1;
    if (!hasSize) return {};
    std::uint64_t size = 0;
    for (int shift = 0; at < unit.size(); shift += 7) {
      const std::uint8_t byte = unit[at++];
      size |= std::uint64_t(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    if (type == 1 && at < unit.size()) return {true, (unit[at] >> 5) == 0};
    at += size;
  }
  return {false, false};
}

// A 1080p desktop scrolling its text while a video plays in a window: the
// screen content these encoders are tuned for, with a part that costs bits
// in every picture.
std::shared_ptr<test::MemoryPicture> desktopWithVideo(int step) {
  auto desktop = test::desktopPicture(kFullWidth, kFullHeight, step);
  const int videoWidth = 640;
  const int videoHeight = 360;
  const auto video = test::movingPicture(videoWidth, videoHeight, step);
  const int left = 64;
  const int top = 96;
  for (int plane = 0; plane < 2; ++plane) {
    const int rows = plane == 0 ? videoHeight : videoHeight / 2;
    const int rowOffset = plane == 0 ? top : top / 2;
    for (int y = 0; y < rows; ++y) {
      const auto from = video->plane(plane).subspan(std::size_t(y) * video->stride(plane),
                                                    std::size_t(videoWidth));
      std::copy(from.begin(), from.end(),
                desktop->writablePlane(plane).begin() +
                    std::ptrdiff_t(rowOffset + y) * desktop->stride(plane) + left);
    }
  }
  return desktop;
}

class VP9AV1CompressionSessionTest : public ::testing::TestWithParam<FrameCodecCase> {
 protected:
  std::unique_ptr<CompressionSession> makeSession(int width, int height) {
    std::unique_ptr<CompressionSession> session;
    const auto output = [record = test::recordOutputs(outputs)](const FrameReference& frame,
                                                                Status status, std::uint32_t flags,
                                                                const EncodedSample* sample) {
      if (sample != nullptr) {
        EXPECT_TRUE(sample->format->parameterSets.empty());
      }
      record(frame, status, flags, sample);
    };
    EXPECT_EQ(createCompressionSession({GetParam().codec, width, height, {}}, output, session),
              statusOK);
    return session;
  }

  FrameHeader headerOf(const Bytes& data) const {
    return GetParam().codec == Codec::vp9 ? vp9Header(data) : av1Header(data);
  }

  // Bits per second of outputs [first, last) at `fps`.
  double bitRate(std::size_t first, std::size_t last, double fps) const {
    std::size_t bytes = 0;
    for (std::size_t i = first; i < last; ++i) bytes += outputs[i].data.size();
    return double(bytes) * 8 * fps / double(last - first);
  }

  std::vector<FrameOutput> outputs;
};

TEST_P(VP9AV1CompressionSessionTest, PropertiesAnswerTheirStatuses) {
  auto session = makeSession(640, 360);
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
      // One profile per codec.
      {Property::profileLevel, std::string(profileHEVCMainAutoLevel), propertyNotSupported},
      {Property::maxKeyFrameInterval, std::int64_t{7200}, statusOK},
      {Property::maxKeyFrameInterval, std::int64_t{-1}, parameterError},
      {Property::maxKeyFrameIntervalDuration, 120.0, statusOK},
      {Property::expectedFrameRate, std::int64_t{30}, statusOK},
      {Property::expectedFrameRate, std::int64_t{-1}, parameterError},
      {Property::averageBitRate, std::int64_t{2000000}, statusOK},
      {Property::averageBitRate, std::int64_t{0}, parameterError},
      {Property::maxFrameDelayCount, std::int64_t{1}, statusOK},
      // Rate control is the library's own.
      {Property::minAllowedFrameQP, std::int64_t{28}, propertyNotSupported},
      {Property::dataRateLimits, std::vector<double>{200000, 0.2}, propertyNotSupported},
      {Property::usingHardwareAcceleratedVideoEncoder, true, propertyNotSupported},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session->setProperty(c.property, c.value), c.status) << static_cast<int>(c.property);
  }
  EXPECT_EQ(session->copyProperty(Property::usingHardwareAcceleratedVideoEncoder),
            PropertyValue(false));
  EXPECT_EQ(session->copyProperty(Property::averageBitRate), PropertyValue(std::int64_t{2000000}));
  EXPECT_EQ(session->setProperties({{Property::realTime, true},
                                    {Property::allowFrameReordering, true},
                                    {Property::averageBitRate, std::int64_t{5000000}}}),
            propertyNotSupported);
  EXPECT_EQ(session->copyProperty(Property::averageBitRate), PropertyValue(std::int64_t{2000000}));
  EXPECT_EQ(session->prepareToEncodeFrames(), statusOK);
}

// A moving 1080p picture, NV12 and I420 (a misread chroma plane would fall
// far below the floor), with a key frame asked for on the sixth.
TEST_P(VP9AV1CompressionSessionTest, EveryFrameOfAMovingPictureDecodesCloseToItsSource) {
  double lowest = std::numeric_limits<double>::infinity();
  constexpr int kPictures = 8;
  constexpr int kForcedKey = 5;
  // Luma and chroma together at 20 Mbit/s: the forced key frame, held to
  // the rate's buffer, comes out near 28.5 dB; a misread chroma plane comes
  // near 19 dB (measured).
  constexpr double kPsnrFloor = 26;
  for (const auto format : {PixelBuffer::Format::nv12, PixelBuffer::Format::i420}) {
    SCOPED_TRACE(format == PixelBuffer::Format::nv12 ? "NV12" : "I420");
    outputs.clear();
    auto session = makeSession(kFullWidth, kFullHeight);
    ASSERT_EQ(session->setProperties({{Property::expectedFrameRate, std::int64_t{30}},
                                      {Property::averageBitRate, std::int64_t{20000000}}}),
              statusOK);
    std::vector<std::shared_ptr<test::MemoryPicture>> sources;
    for (int i = 0; i < kPictures; ++i) {
      sources.push_back(test::movingPicture(kFullWidth, kFullHeight, i, format));
      auto reference = std::make_shared<int>(i);
      ASSERT_EQ(session->encodeFrame(sources.back(), i * kFrameNs, kFrameSeconds,
                                     {.forceKeyFrame = i == kForcedKey}, reference),
                statusOK);
      // Out of the call that put it in.
      ASSERT_EQ(outputs.size(), std::size_t(i) + 1);
      EXPECT_EQ(outputs.back().frame, reference);
    }
    test::VideoDecoder decoder(GetParam().decoded);
    for (int i = 0; i < kPictures; ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      const FrameOutput& out = outputs[std::size_t(i)];
      EXPECT_EQ(out.status, statusOK);
      ASSERT_FALSE(out.data.empty());
      EXPECT_EQ(out.key(), i == 0 || i == kForcedKey);
      const FrameHeader header = headerOf(out.data);
      EXPECT_EQ(header.key, out.key());
      if (out.key()) {
        EXPECT_TRUE(header.profileZero);
      }
      const auto decoded = decoder.decode(out.data);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->width, kFullWidth);
      EXPECT_EQ(decoded->height, kFullHeight);
      const double quality = test::psnr(*decoded, *sources[std::size_t(i)]);
      lowest = std::min(lowest, quality);
      EXPECT_GT(quality, kPsnrFloor);
    }
  }
  // The lowest quality any picture came out at, for comparing machines.
  RecordProperty("lowestPsnr", std::to_string(lowest));
}

TEST_P(VP9AV1CompressionSessionTest, BgraAndOtherSizesComeOutAtTheSessionsSize) {
  using Format = PixelBuffer::Format;
  for (const auto& [format, width, height] :
       {std::tuple{Format::bgra, 640, 360}, std::tuple{Format::nv12, 320, 180},
        std::tuple{Format::i420, 320, 180}, std::tuple{Format::bgra, 320, 180}}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(format)) + " at " + std::to_string(width));
    outputs.clear();
    auto session = makeSession(640, 360);
    const auto picture = format == Format::bgra ? test::desktopPicture(width, height, 0, format)
                                                : test::movingPicture(width, height, 0, format);
    ASSERT_EQ(session->encodeFrame(picture, 0, kFrameSeconds, {}, nullptr), statusOK);
    ASSERT_EQ(outputs.size(), 1u);
    test::VideoDecoder decoder(GetParam().decoded);
    const auto decoded = decoder.decode(outputs[0].data);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, 640);
    EXPECT_EQ(decoded->height, 360);
  }
}

TEST_P(VP9AV1CompressionSessionTest, KeyFramesComeWhenForcedAndWhenAnIntervalRunsOut) {
  auto session = makeSession(640, 360);
  ASSERT_EQ(session->setProperty(Property::maxKeyFrameInterval, std::int64_t{4}), statusOK);
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(session->encodeFrame(test::movingPicture(640, 360, i), i * kFrameNs, kFrameSeconds,
                                   {.forceKeyFrame = i == 6}, nullptr),
              statusOK);
  }
  std::vector<bool> keys;
  for (const FrameOutput& output : outputs) keys.push_back(headerOf(output.data).key);
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, false, true, false, true}));
}

// Two seconds of a moving 1080p desktop at 30 frames a second at each rate,
// and a rate changed while encoding, which shows in the next second.
TEST_P(VP9AV1CompressionSessionTest, TheRateHoldsWithinFortyPercentAndChangesAtOnce) {
  std::vector<std::shared_ptr<test::MemoryPicture>> pictures;
  for (int i = 0; i < 60; ++i) pictures.push_back(desktopWithVideo(i));
  std::int64_t at = 0;
  const auto play = [&](CompressionSession& session, int count) {
    for (int i = 0; i < count; ++i) {
      at += kFrameNs;
      ASSERT_EQ(session.encodeFrame(pictures[std::size_t(i) % pictures.size()], at, kFrameSeconds,
                                    {}, nullptr),
                statusOK);
    }
  };
  for (const std::int64_t bits : {1000000, 3000000, 6000000}) {
    SCOPED_TRACE(std::to_string(bits) + " bit/s");
    outputs.clear();
    auto session = makeSession(kFullWidth, kFullHeight);
    ASSERT_EQ(session->setProperties({{Property::expectedFrameRate, std::int64_t{30}},
                                      {Property::averageBitRate, bits}}),
              statusOK);
    play(*session, 60);
    const double measured = bitRate(0, outputs.size(), 30);
    EXPECT_GT(measured, double(bits) * 0.6);
    EXPECT_LT(measured, double(bits) * 1.4);
  }
  for (const auto& [from, to] : {std::pair<std::int64_t, std::int64_t>{1000000, 5000000},
                                 std::pair<std::int64_t, std::int64_t>{5000000, 1000000}}) {
    SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
    outputs.clear();
    auto session = makeSession(kFullWidth, kFullHeight);
    ASSERT_EQ(session->setProperties({{Property::expectedFrameRate, std::int64_t{30}},
                                      {Property::averageBitRate, from}}),
              statusOK);
    play(*session, 30);
    ASSERT_EQ(session->setProperty(Property::averageBitRate, to), statusOK);
    const std::size_t changed = outputs.size();
    play(*session, 30);
    const double measured = bitRate(changed, outputs.size(), 30);
    EXPECT_GT(measured, double(to) * 0.6);
    EXPECT_LT(measured, double(to) * 1.4);
  }
}

TEST_P(VP9AV1CompressionSessionTest, NothingComesOutOfAnInvalidatedSession) {
  auto session = makeSession(320, 180);
  ASSERT_EQ(session->encodeFrame(test::movingPicture(320, 180, 0), 0, kFrameSeconds, {}, nullptr),
            statusOK);
  EXPECT_EQ(session->completeFrames(), statusOK);
  session->invalidate();
  EXPECT_EQ(
      session->encodeFrame(test::movingPicture(320, 180, 1), kFrameNs, kFrameSeconds, {}, nullptr),
      invalidSession);
  EXPECT_EQ(session->completeFrames(), invalidSession);
  EXPECT_EQ(session->setProperty(Property::realTime, true), invalidSession);
  EXPECT_EQ(outputs.size(), 1u);
}

// The libraries start their workers on the thread that encodes; they keep
// its CPU set without being confined.
TEST_P(VP9AV1CompressionSessionTest, TheEncodersThreadsStayOnTheCPUsOfTheEncodingThread) {
  const std::vector<int> available = test::allowedCPUs();
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    if (available.size() < count + 1) continue;  // nothing to narrow
    SCOPED_TRACE(std::to_string(count) + " CPUs");
    outputs.clear();
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (std::size_t i = 0; i < count; ++i) CPU_SET(available[available.size() - 1 - i], &narrowed);
    std::unique_ptr<CompressionSession> session;
    const auto started = test::threadsStartedWhileNarrowed(narrowed, [&] {
      session = makeSession(1280, 720);
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(session->encodeFrame(test::movingPicture(1280, 720, i), i * kFrameNs,
                                       kFrameSeconds, {}, nullptr),
                  statusOK);
      }
    });
    ASSERT_EQ(outputs.size(), 3u);
    for (const auto& [thread, cpus] : started) {
      EXPECT_TRUE(CPU_EQUAL(&cpus, &narrowed)) << "thread " << thread << " on " << CPU_COUNT(&cpus);
    }
    if (count > 1) {
      EXPECT_GE(started.size(), 1u);
    }
    session->invalidate();
  }
}

// The tile layout follows the picture alone and the threads share its
// rows: on one CPU and on all the test may use, the same stream comes out,
// so a host sends the same pictures whatever machine it runs on.
TEST_P(VP9AV1CompressionSessionTest, TheStreamIsTheSameWhateverCPUsTheEncodingThreadMayUse) {
  const std::vector<int> available = test::allowedCPUs();
  if (available.size() < 2) GTEST_SKIP() << "one CPU: nothing to compare";
  const auto encode = [&] {
    auto session = makeSession(1280, 720);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(session->encodeFrame(test::movingPicture(1280, 720, i), i * kFrameNs, kFrameSeconds,
                                     {.forceKeyFrame = i == 2}, nullptr),
                statusOK);
    }
  };
  const std::vector<Bytes> onOne = test::streamOnCPUs(available, 1, outputs, encode);
  ASSERT_EQ(onOne.size(), 4u);
  EXPECT_TRUE(test::streamOnCPUs(available, available.size(), outputs, encode) == onOne)
      << available.size() << " CPUs";
}

INSTANTIATE_TEST_SUITE_P(Codecs, VP9AV1CompressionSessionTest, ::testing::ValuesIn(kFrameCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hx::video
