// The HEVC encoder over the real compression session: what comes out is
// read back by an independent decoder, the quantiser of every picture from
// its slice header.

#include <gtest/gtest.h>

#include "common/video/desktop_hevc_encoder.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/hevc_stream_check.h"
#include "tests/support/test_pictures.h"

namespace hx {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr std::int64_t kFrameNs = 33333333;

class DesktopHEVCEncoderStreamTest : public ::testing::Test {
 protected:
  ManualEventLoop loop;
  std::shared_ptr<DesktopCodecFailureRelay> relay = DesktopCodecFailureRelay::create(loop, true);
  std::vector<EncodedImage> images;
  std::int64_t nextAt = 10 * 1000000000LL;

  std::unique_ptr<DesktopHEVCEncoder> start(std::uint32_t kbps) {
    auto encoder = std::make_unique<DesktopHEVCEncoder>(relay, DesktopHEVCEncoder::Environment{});
    encoder->setCallback([this](const EncodedImage& image) {
      images.push_back(image);
      return true;
    });
    EXPECT_EQ(encoder->startEncode({"H265", kWidth, kHeight, kbps, 30}, 8), kVideoCodecOK);
    EXPECT_EQ(encoder->setRates(kbps, 30), kVideoCodecOK);
    return encoder;
  }
  // One typed character more than the picture before, as a key frame when asked.
  void encode(DesktopHEVCEncoder& encoder, int characters, bool key = false,
              std::optional<DesktopCaptureMetadata> metadata = std::nullopt) {
    auto picture = std::make_shared<const DesktopCapturePixelBuffer>(
        test::typingPicture(kWidth, kHeight, characters), metadata);
    nextAt += kFrameNs;
    ASSERT_EQ(encoder.encode({picture, static_cast<std::uint32_t>(nextAt / 11111), nextAt},
                             {key ? VideoFrameType::key : VideoFrameType::delta}),
              kVideoCodecOK);
  }
  std::vector<Bytes> stream() const {
    std::vector<Bytes> units;
    for (const EncodedImage& image : images) units.push_back(image.buffer);
    return units;
  }
};

// NAL unit types of an Annex-B access unit, in order.
std::vector<int> nalTypes(const Bytes& unit) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 4 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 0 && unit[i + 3] == 1)
      types.push_back((unit[i + 4] >> 1) & 0x3f);
  }
  return types;
}

TEST_F(DesktopHEVCEncoderStreamTest, KeyFramesOpenWithTheParameterSetsAndEveryUnitDecodes) {
  auto encoder = start(4000);
  for (int i = 0; i < 6; ++i) encode(*encoder, i, i == 4);
  ASSERT_EQ(images.size(), 6u);
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::vector<int> types = nalTypes(images[i].buffer);
    ASSERT_FALSE(types.empty()) << i;
    const bool key = i == 0 || i == 4;
    EXPECT_EQ(images[i].frameType, key ? VideoFrameType::key : VideoFrameType::delta) << i;
    if (key) {
      ASSERT_GE(types.size(), 4u);
      EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 3), (std::vector<int>{32, 33, 34}))
          << i;
      EXPECT_TRUE(types[3] == 19 || types[3] == 20) << i;  // IDR
    } else {
      for (const int type : types) EXPECT_LT(type, 32) << i;
    }
    EXPECT_EQ(images[i].encodedWidth, kWidth);
  }
  const auto check = test::checkHevcStream(stream());
  EXPECT_FALSE(check.decodeFailed);
  EXPECT_EQ(check.decodedPictures, 6);
}

TEST_F(DesktopHEVCEncoderStreamTest, ThePicturesQuantisersFollowTheFloorTable) {
  // Base 28. Per rate: the first key frame 48; delta pictures 34 below
  // 2500 kbps, 28 up to 5999, 22 from 6000; a later forced key frame
  // round(40 - 10 log2(rate / 5000)), at most 48 and at least the base.
  // Typing changes little, so the rate never asks for more than the floor.
  struct Row {
    std::uint32_t kbps;
    int delta;
    int laterKey;
  };
  for (const Row& row : {Row{2000, 34, 48}, Row{4000, 28, 43}, Row{8000, 22, 33}}) {
    images.clear();
    auto encoder = start(row.kbps);
    for (int i = 0; i < 4; ++i) encode(*encoder, i);
    encode(*encoder, 4, true);
    encode(*encoder, 5);
    const auto check = test::checkHevcStream(stream());
    EXPECT_EQ(check.decodedPictures, 6) << row.kbps;
    EXPECT_FALSE(check.blockQPDeltas);
    EXPECT_EQ(check.pictureQPs,
              (std::vector<int>{48, row.delta, row.delta, row.delta, row.laterKey, row.delta}))
        << row.kbps << " kbps";
  }
}

TEST_F(DesktopHEVCEncoderStreamTest, RefinementsOfStillContentStepTheFloorDownToEighteen) {
  auto encoder = start(4000);
  const DesktopCaptureMetadata still(3, 1000, 0.0, false);
  relay->noteContent(still, loop.now());
  encode(*encoder, 2, false, still);
  DesktopCaptureMetadata refinement = still;
  refinement.refinement = true;
  for (int i = 0; i < 12; ++i) encode(*encoder, 2, false, refinement);
  const auto check = test::checkHevcStream(stream());
  EXPECT_EQ(check.decodedPictures, 13);
  // The first key frame, then every two finished refinements 2 lower.
  EXPECT_EQ(check.pictureQPs,
            (std::vector<int>{48, 28, 28, 26, 26, 24, 24, 22, 22, 20, 20, 18, 18}));
}

}  // namespace
}  // namespace hx
