#include "common/video/desktop_h264_decoder.h"

#include <gtest/gtest.h>

#include "common/video/desktop_h264_encoder.h"
#include "tests/support/encoded_video_clip.h"
#include "tests/support/fake_decoder_relay.h"
#include "tests/support/h264_stream.h"
#include "tests/support/test_pictures.h"

namespace hx {
namespace {


EncodedImage h264Image(ByteView bytes, std::uint32_t rtp = 0, std::int64_t captureMs = 0) {
  EncodedImage image;
  image.buffer.assign(bytes.begin(), bytes.end());
  image.timeStamp = rtp;
  image.captureTimeMs = captureMs;
  return image;
}

class DesktopH264DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    decoder.setCallback([this](const DecodedVideoFrame& frame) { frames.push_back(frame); });
    ASSERT_EQ(decoder.startDecode(1), kVideoCodecOK);
  }

  // Where the key frame's IDR slice starts.
  static std::size_t idrOffset(const Bytes& key) {
    for (const auto& unit : test::h264Units(key)) {
      if (unit.type == 5) return static_cast<std::size_t>(unit.bytes.data() - key.data());
    }
    return 0;
  }

  std::shared_ptr<test::FakeDecoderRelay> relay = std::make_shared<test::FakeDecoderRelay>();
  DesktopH264Decoder decoder{relay};
  std::vector<DecodedVideoFrame> frames;
};

TEST_F(DesktopH264DecoderTest, PicturesComeOutWithTheirImagesTimesAndAsLibavcodecMakesThem) {
  const auto clip = test::encodedClip("H264", 320, 240, 8, 4);
  test::VideoDecoder reference(test::DecodedCodec::h264);
  for (std::size_t i = 0; i < clip.accessUnits.size(); ++i) {
    ASSERT_EQ(decoder.decode(h264Image(clip.accessUnits[i], 3000 * i, 40 + i), false, 0), kVideoCodecOK) << i;
    ASSERT_EQ(frames.size(), i + 1);
    EXPECT_EQ(frames[i].timeStamp, 3000 * i);
    EXPECT_EQ(frames[i].timeStampNs, static_cast<std::int64_t>(40 + i) * 1'000'000);
    const auto expected = reference.decode(clip.accessUnits[i]);
    ASSERT_TRUE(expected);
    const auto got = test::packedPicture(*frames[i].buffer);
    EXPECT_EQ(got.width, 320);
    EXPECT_EQ(got.height, 240);
    EXPECT_TRUE(got.y == expected->y && got.u == expected->u && got.v == expected->v) << "picture " << i;
  }
  EXPECT_EQ(relay->failures, 0);
}

TEST_F(DesktopH264DecoderTest, UnitsThatDoNotDecodeFailAndTheNextKeyFrameDecodes) {
  const auto clip = test::encodedClip("H264", 320, 240, 3, 60);
  const Bytes& key = clip.accessUnits[0];
  const std::size_t slice = idrOffset(key);
  ASSERT_GT(slice, 0u);
  Bytes truncated(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(slice + (key.size() - slice) / 2));
  Bytes damaged = key;
  for (std::size_t i = slice + 4; i < damaged.size(); i += 3) damaged[i] ^= 0x5a;
  // Its SPS and PPS alone: no picture is due.
  Bytes parameterSets(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(slice - 3));

  struct Case {
    const char* name;
    std::vector<const Bytes*> before;
    const Bytes* unit;
  };
  const Case cases[] = {
      {"a damaged unit", {}, &damaged},
      {"a truncated unit", {}, &truncated},
      // The decoder lost the picture it refers to.
      {"a delta frame after a truncated key frame", {&truncated}, &clip.accessUnits[1]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Bytes* unit : c.before) decoder.decode(h264Image(*unit), false, 0);
    frames.clear();
    EXPECT_EQ(decoder.decode(h264Image(*c.unit), false, 0), kVideoCodecError);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(decoder.decode(h264Image(key, 9), false, 0), kVideoCodecOK);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].timeStamp, 9u);
    EXPECT_EQ(decoder.decode(h264Image(clip.accessUnits[1]), false, 0), kVideoCodecOK);
  }
  EXPECT_EQ(decoder.decode(h264Image(parameterSets), false, 0), kVideoCodecOK);
  EXPECT_EQ(decoder.decode(h264Image(Bytes{}), false, 0), kVideoCodecError);
  // Bad content is the stream's fault, not the decoder's.
  EXPECT_EQ(relay->failures, 0);
}

TEST_F(DesktopH264DecoderTest, AResetRequestForgetsTheStreamSoFar) {
  const auto clip = test::encodedClip("H264", 320, 240, 3, 60);
  ASSERT_EQ(decoder.decode(h264Image(clip.accessUnits[0]), false, 0), kVideoCodecOK);
  relay->resetPending = true;
  // Without the key frame's parameter sets and picture, nothing decodes.
  EXPECT_EQ(decoder.decode(h264Image(clip.accessUnits[1]), false, 0), kVideoCodecError);
  EXPECT_FALSE(relay->resetPending);
  EXPECT_EQ(decoder.decode(h264Image(clip.accessUnits[0]), false, 0), kVideoCodecOK);
  EXPECT_EQ(decoder.decode(h264Image(clip.accessUnits[1]), false, 0), kVideoCodecOK);
  EXPECT_EQ(frames.size(), 3u);
}

TEST_F(DesktopH264DecoderTest, TheHostEncodersOutputDecodesCloseToItsSource) {
  constexpr int kWidth = 640;
  constexpr int kHeight = 360;
  for (const char* entry : {"42e034", "640c34"}) {
    SCOPED_TRACE(entry);
    DesktopH264Encoder encoder(webrtc::VideoCodec{"H264", {{"profile-level-id", entry}, {"packetization-mode", "1"}}});
    std::vector<EncodedImage> images;
    encoder.setCallback([&](const EncodedImage& image) {
      images.push_back(image);
      return true;
    });
    ASSERT_EQ(encoder.startEncode({"H264", kWidth, kHeight, 20000, 30}, 8), kVideoCodecOK);
    std::vector<std::shared_ptr<test::MemoryPicture>> sources;
    for (int i = 0; i < 8; ++i) {
      sources.push_back(test::desktopPicture(kWidth, kHeight, i));
      DesktopVideoFrame frame;
      frame.buffer = std::make_shared<DesktopCapturePixelBuffer>(sources.back(), std::nullopt);
      frame.timeStampNs = 1'000'000'000 + i * 33'333'333LL;
      frame.timeStamp = static_cast<std::uint32_t>(i * 3000);
      ASSERT_EQ(encoder.encode(frame, {i == 0 ? VideoFrameType::key : VideoFrameType::delta}), kVideoCodecOK);
    }
    encoder.release();
    ASSERT_EQ(images.size(), sources.size());
    frames.clear();
    for (const auto& image : images) ASSERT_EQ(decoder.decode(image, false, 0), kVideoCodecOK);
    ASSERT_EQ(frames.size(), sources.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const test::DecodedPicture picture = test::packedPicture(*frames[i].buffer);
      EXPECT_GT(test::psnr(picture, *sources[i]), 30) << "picture " << i;
    }
  }
}

TEST(DesktopH264DecoderStart, NothingDecodesBeforeStartOrAfterRelease) {
  const auto clip = test::encodedClip("H264", 160, 120, 1, 60);
  DesktopH264Decoder decoder(nullptr);
  EXPECT_EQ(decoder.decode(h264Image(clip.accessUnits[0]), false, 0), kVideoCodecError);
  ASSERT_EQ(decoder.startDecode(1), kVideoCodecOK);
  EXPECT_EQ(decoder.decode(h264Image(clip.accessUnits[0]), false, 0), kVideoCodecOK);
  decoder.release();
  EXPECT_EQ(decoder.decode(h264Image(clip.accessUnits[0]), false, 0), kVideoCodecError);
  EXPECT_EQ(decoder.implementationName(), "libavcodec H.264");
}

}  // namespace
}  // namespace hx
