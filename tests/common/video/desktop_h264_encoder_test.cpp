// The host's H.264 encoder over the real libx264 session: what each offered
// entry puts into the stream, key frames where they are asked for, and the
// rates the sender sets.

#include <gtest/gtest.h>

#include <set>

#include "common/video/desktop_h264_encoder.h"
#include "tests/support/h264_stream.h"
#include "tests/support/test_pictures.h"

namespace hx {
namespace {

webrtc::VideoCodec h264Entry(const std::string& profileLevelId) {
  return {"H264", {{"profile-level-id", profileLevelId}, {"packetization-mode", "1"}}};
}

class DesktopH264EncoderTest : public ::testing::Test {
 protected:
  void start(const std::string& profileLevelId, int width, int height, std::uint32_t kbps,
             std::uint32_t fps = 30) {
    encoder = std::make_unique<DesktopH264Encoder>(h264Entry(profileLevelId));
    encoder->setCallback([this](const EncodedImage& image) {
      images.push_back(image);
      return true;
    });
    ASSERT_EQ(encoder->startEncode({"H264", width, height, kbps, fps}, 8), kVideoCodecOK);
  }

  // Encodes `picture` as captured at `atNs`; the frame types the sender gives.
  int encode(std::shared_ptr<const PixelBuffer> picture, std::int64_t atNs, bool key = false) {
    DesktopVideoFrame frame;
    frame.buffer = std::make_shared<DesktopCapturePixelBuffer>(std::move(picture), std::nullopt);
    frame.timeStamp = static_cast<std::uint32_t>(atNs / 100000 * 9);
    frame.timeStampNs = atNs;
    return encoder->encode(frame, {key ? VideoFrameType::key : VideoFrameType::delta});
  }

  // Bits per second of the images from `first` on (up to `last`), at `fps`.
  double bitRate(std::size_t first, std::size_t last, double fps) const {
    std::size_t bytes = 0;
    for (std::size_t i = first; i < last; ++i) bytes += images[i].buffer.size();
    return double(bytes) * 8 * fps / double(last - first);
  }

  std::unique_ptr<DesktopH264Encoder> encoder;
  std::vector<EncodedImage> images;
};

TEST_F(DesktopH264EncoderTest, EachEntryWritesItsProfileAndEveryAccessUnitDecodesCloseToItsSource) {
  struct Case {
    const char* entry;
    int profileIdc;
    int constraintFlags;
  };
  const Case cases[] = {{"640c34", 100, 0x0c}, {"42e034", 66, 0xe0}, {"42E034", 66, 0xe0}};
  constexpr int kWidth = 640;
  constexpr int kHeight = 360;
  constexpr int kPictures = 12;
  // The sender asks on the first picture and, after a key-frame request, on picture 7.
  const std::set<int> asked = {0, 7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    images.clear();
    start(c.entry, kWidth, kHeight, 20000);
    std::vector<std::shared_ptr<test::MemoryPicture>> sources;
    for (int i = 0; i < kPictures; ++i) {
      sources.push_back(test::movingPicture(kWidth, kHeight, i));
      ASSERT_EQ(encode(sources.back(), 1000000000 + std::int64_t(i) * 33333333, asked.contains(i)),
                kVideoCodecOK);
      ASSERT_EQ(images.size(), std::size_t(i) + 1) << "each picture comes out of its own call";
    }
    test::H264Decoder decoder;
    for (int i = 0; i < kPictures; ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      const EncodedImage& image = images[std::size_t(i)];
      const bool key = asked.contains(i);
      EXPECT_EQ(image.frameType, key ? VideoFrameType::key : VideoFrameType::delta);
      EXPECT_EQ(image.encodedWidth, kWidth);
      EXPECT_EQ(image.encodedHeight, kHeight);
      EXPECT_EQ(image.timeStamp, static_cast<std::uint32_t>((1000000000 + i * 33333333LL) / 100000 * 9));
      EXPECT_EQ(image.captureTimeMs, (1000000000 + i * 33333333LL) / 1000000);
      EXPECT_LE(image.encodeStartMs, image.encodeFinishMs);
      EXPECT_EQ(image.contentType, VideoContentType::screenshare);

      const std::vector<test::H264Unit> units = test::h264Units(image.buffer);
      ASSERT_GE(units.size(), key ? 3u : 1u);
      std::vector<int> types;
      for (const test::H264Unit& unit : units) {
        EXPECT_EQ(unit.startCodeLength, 4);
        types.push_back(unit.type);
        if (unit.type == 1 || unit.type == 5) {
          // I in an IDR picture, P otherwise: never a B-slice.
          EXPECT_EQ(test::sliceTypeOf(unit.bytes), key ? 2 : 0);
        }
      }
      if (key) {
        // Every IDR begins with SPS and PPS.
        ASSERT_EQ(std::vector<int>(types.begin(), types.begin() + 2), (std::vector<int>{7, 8}));
        const test::H264SequenceHeader sps = test::readSequenceHeader(units[0].bytes);
        EXPECT_EQ(sps.profileIdc, c.profileIdc);
        EXPECT_EQ(sps.constraintFlags, c.constraintFlags);
        EXPECT_LE(sps.levelIdc, 52);
        for (std::size_t k = 2; k < types.size(); ++k) EXPECT_EQ(types[k], 5);
      } else {
        for (const int type : types) EXPECT_EQ(type, 1);
      }
      const auto decoded = decoder.decode(image.buffer);
      ASSERT_TRUE(decoded.has_value());
      // At this generous rate; a misread or broken picture is near 20 dB.
      EXPECT_GT(test::psnr(*decoded, *sources[std::size_t(i)]), 28);
    }
    EXPECT_EQ(encoder->release(), kVideoCodecOK);
  }
}

TEST_F(DesktopH264EncoderTest, TheRateHoldsAtEachTargetAndFollowsAChangeWithinASecond) {
  constexpr int kWidth = 960;
  constexpr int kHeight = 540;
  // Two seconds of a moving picture at 30 frames a second, made once.
  std::vector<std::shared_ptr<test::MemoryPicture>> pictures;
  for (int i = 0; i < 60; ++i) pictures.push_back(test::movingPicture(kWidth, kHeight, i));
  std::int64_t at = 0;
  const auto play = [&](int count, int fps) {
    for (int i = 0; i < count; ++i) {
      at += 1000000000 / fps;
      ASSERT_EQ(encode(pictures[std::size_t(i) % pictures.size()], at, images.empty()),
                kVideoCodecOK);
    }
  };

  for (const std::uint32_t kbps : {1000u, 3000u, 6000u}) {
    SCOPED_TRACE(std::to_string(kbps) + " kbit/s");
    images.clear();
    start("640c34", kWidth, kHeight, kbps);
    play(60, 30);
    const double measured = bitRate(0, images.size(), 30);
    EXPECT_GT(measured, kbps * 1000 * 0.6);
    EXPECT_LT(measured, kbps * 1000 * 1.4);
  }

  // A change of rate, or of frame rate, shows in the second after it.
  struct Change {
    std::uint32_t fromKbps;
    std::uint32_t toKbps;
    std::uint32_t toFps;
  };
  const Change changes[] = {{1000, 5000, 30}, {5000, 1000, 30}, {3000, 3000, 15}};
  for (const Change& c : changes) {
    SCOPED_TRACE(std::to_string(c.fromKbps) + " to " + std::to_string(c.toKbps) + " kbit/s at " +
                 std::to_string(c.toFps) + " fps");
    images.clear();
    start("640c34", kWidth, kHeight, c.fromKbps);
    play(30, 30);
    ASSERT_EQ(encoder->setRates(c.toKbps, c.toFps), kVideoCodecOK);
    const std::size_t changed = images.size();
    play(int(c.toFps), int(c.toFps));
    const double measured = bitRate(changed, images.size(), c.toFps);
    EXPECT_GT(measured, c.toKbps * 1000 * 0.6);
    EXPECT_LT(measured, c.toKbps * 1000 * 1.4);
  }
}

TEST_F(DesktopH264EncoderTest, OtherEntriesAndCallsOutOfTurnAnswerMinusOne) {
  const auto picture = test::movingPicture(320, 180, 0);
  for (const char* entry : {"4d0032", "640c1f", ""}) {
    SCOPED_TRACE(entry);
    DesktopH264Encoder other(h264Entry(entry));
    EXPECT_EQ(other.startEncode({"H264", 320, 180, 1000, 30}, 8), kVideoCodecError);
  }
  DesktopH264Encoder noParameters({"H264", {}});
  EXPECT_EQ(noParameters.startEncode({"H264", 320, 180, 1000, 30}, 8), kVideoCodecError);

  encoder = std::make_unique<DesktopH264Encoder>(h264Entry("42e034"));
  EXPECT_EQ(encoder->implementationName(), "libx264 H.264");
  EXPECT_EQ(encode(picture, 1), kVideoCodecError);  // not started
  EXPECT_EQ(encoder->setRates(2000, 30), kVideoCodecError);
  EXPECT_EQ(encoder->startEncode({"H264", 0, 180, 1000, 30}, 8), kVideoCodecError);
  ASSERT_EQ(encoder->startEncode({"H264", 320, 180, 1000, 30}, 8), kVideoCodecOK);
  EXPECT_EQ(encoder->encode({}, {VideoFrameType::key}), kVideoCodecError);  // no picture
  EXPECT_EQ(encode(picture, 1), kVideoCodecOK);
  EXPECT_EQ(encoder->release(), kVideoCodecOK);
  EXPECT_EQ(encode(picture, 2), kVideoCodecError);
}

}  // namespace
}  // namespace hx
