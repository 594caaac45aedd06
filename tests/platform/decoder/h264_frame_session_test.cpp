#include <gtest/gtest.h>

#include "platform/decoder/hevc_decompression_session.h"
#include "tests/support/encoded_video_clip.h"
#include "tests/support/h264_stream.h"

namespace hx::video {
namespace {

// What one sample gave: its status and, for each picture, the status it
// came out with.
struct H264Outcome {
  DecodeStatus sample = DecodeStatus::ok;
  std::vector<DecodeStatus> pictures;
};

class H264FrameSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(frameDecodingSupported(FrameCodec::h264));
    auto made = createFrameDecompressionSession(
        FrameCodec::h264, [this](DecodeStatus status, std::shared_ptr<const PixelBuffer> image, std::uint64_t) {
          statuses_.push_back(status);
          if (image) images.push_back(std::move(image));
        });
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<HevcDecompressionSession>>(made));
    session_ = std::move(std::get<0>(made));
  }

  H264Outcome decode(ByteView accessUnit, std::uint64_t reference = 1) {
    statuses_.clear();
    H264Outcome outcome;
    outcome.sample = session_->decode(accessUnit, reference);
    outcome.pictures = statuses_;
    return outcome;
  }

  std::vector<std::shared_ptr<const PixelBuffer>> images;

 private:
  std::unique_ptr<HevcDecompressionSession> session_;
  std::vector<DecodeStatus> statuses_;
};

TEST_F(H264FrameSessionTest, EachAccessUnitGivesItsPictureAtOnce) {
  const auto clip = test::encodedClip("H264", 320, 240, 12, 6);
  test::VideoDecoder reference(test::DecodedCodec::h264);
  for (std::size_t i = 0; i < clip.accessUnits.size(); ++i) {
    const H264Outcome outcome = decode(clip.accessUnits[i], i);
    ASSERT_EQ(outcome.sample, DecodeStatus::ok) << "access unit " << i;
    ASSERT_EQ(outcome.pictures, std::vector<DecodeStatus>{DecodeStatus::ok}) << "access unit " << i;
    const auto expected = reference.decode(clip.accessUnits[i]);
    ASSERT_TRUE(expected);
    const auto got = test::packedPicture(*images.back());
    EXPECT_EQ(images.back()->format(), PixelBuffer::Format::i420);
    EXPECT_TRUE(got.y == expected->y && got.u == expected->u && got.v == expected->v) << "picture " << i;
  }
}

TEST_F(H264FrameSessionTest, DamagedUnitsFailAndTheNextKeyFrameDecodes) {
  const auto clip = test::encodedClip("H264", 320, 240, 3, 60);
  const Bytes& key = clip.accessUnits[0];
  std::size_t slice = 0;
  for (const auto& unit : test::h264Units(key)) {
    if (unit.type == 5) slice = static_cast<std::size_t>(unit.bytes.data() - key.data());
  }
  ASSERT_GT(slice, 0u);
  Bytes cutShort(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(slice + (key.size() - slice) / 2));
  Bytes noisy = key;
  for (std::size_t i = slice + 4; i < noisy.size(); i += 3) noisy[i] ^= 0x5a;

  struct Case {
    const char* name;
    Bytes unit;
  };
  const Case cases[] = {
      {"a key frame cut short", cutShort},
      {"a key frame of noise", noisy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const H264Outcome broken = decode(c.unit);
    EXPECT_EQ(broken.sample, DecodeStatus::badData);
    EXPECT_TRUE(broken.pictures.empty());
    const H264Outcome next = decode(key);
    EXPECT_EQ(next.sample, DecodeStatus::ok);
    EXPECT_EQ(next.pictures, std::vector<DecodeStatus>{DecodeStatus::ok});
    EXPECT_EQ(decode(clip.accessUnits[1]).pictures, std::vector<DecodeStatus>{DecodeStatus::ok});
  }
}

}  // namespace
}  // namespace hx::video
