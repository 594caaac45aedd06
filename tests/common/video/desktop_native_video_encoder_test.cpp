// The encoders of the engine's own codecs over the real libvpx and libaom
// sessions: which entries start, key frames where they are asked for, and
// images that libavcodec decodes at the sent size.

#include "common/video/desktop_native_video_encoder.h"

#include <gtest/gtest.h>

#include "common/video/desktop_native_video_decoder.h"
#include "common/video/desktop_video_codec_factories.h"
#include "tests/support/h264_stream.h"
#include "tests/support/test_pictures.h"

namespace hx {
namespace {

TEST(DesktopNativeVideoEncoderTest, VP9Profile0AndAV1StartAndEveryOtherEntryAnswersMinusOne) {
  struct Case {
    webrtc::VideoCodec codec;
    bool starts;
  };
  const Case cases[] = {
      {{"VP9", {{"profile-id", "0"}}}, true},
      {{"VP9", {}}, true},  // no profile-id means profile 0
      {{"VP9", {{"profile-id", "2"}}}, false},
      {{"AV1", {{"profile", "0"}}}, true},
      {{"H264", {{"profile-level-id", "42e034"}}}, false},
      {{"vp9", {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec.name + " " + std::to_string(c.codec.parameters.size()));
    DesktopNativeVideoEncoder encoder(c.codec);
    EXPECT_EQ(encoder.startEncode({c.codec.name, 320, 180, 1000, 30}, 8),
              c.starts ? kVideoCodecOK : kVideoCodecError);
  }
  DesktopNativeVideoEncoder notStarted({"VP9", {}});
  EXPECT_EQ(notStarted.setRates(1000, 30), kVideoCodecError);
  EXPECT_EQ(notStarted.encode({}, {VideoFrameType::key}), kVideoCodecError);
}

TEST(DesktopNativeVideoEncoderTest, KeyFramesComeWhereAskedAndEveryImageDecodesAtTheSentSize) {
  struct Case {
    webrtc::VideoCodec codec;
    test::DecodedCodec decoded;
    const char* implementation;
  };
  const Case cases[] = {
      {{"VP9", {{"profile-id", "0"}}}, test::DecodedCodec::vp9, "libvpx VP9"},
      {{"AV1", {}}, test::DecodedCodec::av1, "libaom AV1"},
  };
  constexpr int kWidth = 640;
  constexpr int kHeight = 360;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec.name);
    DesktopNativeVideoEncoder encoder(c.codec);
    EXPECT_EQ(encoder.implementationName(), c.implementation);
    std::vector<EncodedImage> images;
    encoder.setCallback([&](const EncodedImage& image) {
      images.push_back(image);
      return true;
    });
    ASSERT_EQ(encoder.startEncode({c.codec.name, kWidth, kHeight, 3000, 30}, 8), kVideoCodecOK);
    for (int i = 0; i < 8; ++i) {
      if (i == 3) {
        ASSERT_EQ(encoder.setRates(2000, 30), kVideoCodecOK);
      }
      DesktopVideoFrame frame;
      frame.buffer = std::make_shared<DesktopCapturePixelBuffer>(
          test::movingPicture(kWidth, kHeight, i), std::nullopt);
      frame.timeStampNs = std::int64_t(i) * 33333333;
      frame.timeStamp = static_cast<std::uint32_t>(i * 3000);
      ASSERT_EQ(encoder.encode(frame, {i == 5 ? VideoFrameType::key : VideoFrameType::delta}),
                kVideoCodecOK);
      ASSERT_EQ(images.size(), std::size_t(i) + 1);
    }
    test::VideoDecoder decoder(c.decoded);
    for (std::size_t i = 0; i < images.size(); ++i) {
      SCOPED_TRACE("image " + std::to_string(i));
      const EncodedImage& image = images[i];
      EXPECT_EQ(image.frameType, i == 0 || i == 5 ? VideoFrameType::key : VideoFrameType::delta);
      EXPECT_EQ(image.encodedWidth, kWidth);
      EXPECT_EQ(image.encodedHeight, kHeight);
      EXPECT_EQ(image.timeStamp, i * 3000);
      EXPECT_EQ(image.contentType, VideoContentType::screenshare);
      const auto decoded = decoder.decode(image.buffer);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->width, kWidth);
      EXPECT_EQ(decoded->height, kHeight);
    }
    EXPECT_EQ(encoder.release(), kVideoCodecOK);
  }
}

// The viewer's side: the decoder factory's default for the engine's VP9 and
// AV1 entries decodes what the host's encoders make, picture for picture,
// with each image's RTP timestamp; other entries get no decoder.
TEST(DesktopNativeVideoDecoderTest, TheEnginesEntriesDecodeTheHostsOwnFrames) {
  constexpr int kWidth = 320;
  constexpr int kHeight = 180;
  DesktopVideoDecoderFactory factory(nullptr, {});
  EXPECT_EQ(factory.createDecoder({"VP9", {{"profile-id", "2"}}}), nullptr);
  EXPECT_EQ(factory.createDecoder({"vp9", {}}), nullptr);
  for (const webrtc::VideoCodec& codec :
       {webrtc::VideoCodec{"VP9", {{"profile-id", "0"}}}, webrtc::VideoCodec{"AV1", {}}}) {
    SCOPED_TRACE(codec.name);
    DesktopNativeVideoEncoder encoder(codec);
    std::vector<EncodedImage> images;
    encoder.setCallback([&](const EncodedImage& image) {
      images.push_back(image);
      return true;
    });
    ASSERT_EQ(encoder.startEncode({codec.name, kWidth, kHeight, 2000, 30}, 8), kVideoCodecOK);
    for (int i = 0; i < 5; ++i) {
      DesktopVideoFrame frame;
      frame.buffer = std::make_shared<DesktopCapturePixelBuffer>(
          test::movingPicture(kWidth, kHeight, i), std::nullopt);
      frame.timeStampNs = std::int64_t(i) * 33333333;
      frame.timeStamp = static_cast<std::uint32_t>(1000 + i * 3000);
      ASSERT_EQ(encoder.encode(frame, {VideoFrameType::delta}), kVideoCodecOK);
    }
    auto decoder = factory.createDecoder(codec);
    ASSERT_NE(decoder, nullptr);
    std::vector<DecodedVideoFrame> frames;
    decoder->setCallback([&](const DecodedVideoFrame& frame) { frames.push_back(frame); });
    // Not started: nothing decodes.
    EXPECT_EQ(decoder->decode(images[0], false, 0), kVideoCodecError);
    ASSERT_EQ(decoder->startDecode(2), kVideoCodecOK);
    for (const EncodedImage& image : images) {
      ASSERT_EQ(decoder->decode(image, false, 0), kVideoCodecOK);
    }
    ASSERT_EQ(frames.size(), images.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].timeStamp, 1000 + i * 3000);
      EXPECT_EQ(frames[i].buffer->width(), kWidth);
      EXPECT_EQ(frames[i].buffer->height(), kHeight);
    }
    // A damaged image is refused.
    EncodedImage damaged = images[1];
    damaged.buffer.resize(3);
    EXPECT_EQ(decoder->decode(damaged, false, 0), kVideoCodecError);
    EXPECT_EQ(decoder->release(), kVideoCodecOK);
  }
}

}  // namespace
}  // namespace hx
