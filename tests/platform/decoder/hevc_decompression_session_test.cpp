#include "platform/decoder/hevc_decompression_session.h"

#include <gtest/gtest.h>

#include "core/base/big_endian.h"
#include "tests/support/encoded_video_clip.h"

namespace hx::video {
namespace {

struct Units {
  Bytes vps, sps, pps;
  // The picture's units, each behind a 4-byte length.
  Bytes sample;
};

// Splits an Annex-B access unit of libx265.
Units unitsOf(const Bytes& au) {
  Units units;
  std::vector<std::size_t> starts;
  std::vector<std::size_t> codeBegins;
  for (std::size_t i = 2; i < au.size(); ++i) {
    if (au[i] != 1 || au[i - 1] != 0 || au[i - 2] != 0) continue;
    codeBegins.push_back(i >= 3 && au[i - 3] == 0 ? i - 3 : i - 2);
    starts.push_back(i + 1);
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? codeBegins[k + 1] : au.size();
    Bytes unit(au.begin() + static_cast<std::ptrdiff_t>(starts[k]),
               au.begin() + static_cast<std::ptrdiff_t>(end));
    switch ((unit[0] >> 1) & 0x3f) {
      case 32:
        units.vps = unit;
        break;
      case 33:
        units.sps = unit;
        break;
      case 34:
        units.pps = unit;
        break;
      default:
        appendBigEndian(units.sample, static_cast<std::uint32_t>(unit.size()));
        units.sample.insert(units.sample.end(), unit.begin(), unit.end());
    }
  }
  return units;
}

TEST(HevcDecompressionSession, DecodesSamplesAndReturnsTheirReferences) {
  ASSERT_TRUE(hevcDecodingSupported());
  const auto clip = test::encodedClip("H265", 176, 144, 6, 60);
  const Units key = unitsOf(clip.accessUnits[0]);
  std::vector<std::pair<std::uint64_t, int>> out;
  auto made = HevcDecompressionSession::create(
      key.vps, key.sps, key.pps,
      [&](DecodeStatus status, std::shared_ptr<const PixelBuffer> image, std::uint64_t ref) {
        ASSERT_EQ(status, DecodeStatus::ok);
        EXPECT_EQ(image->format(), PixelBuffer::Format::i420);
        out.emplace_back(ref, image->width());
        EXPECT_EQ(image->height(), 144);
        EXPECT_GE(image->stride(0), 176);
        EXPECT_GE(image->plane(2).size(), static_cast<std::size_t>(image->stride(2)) * 72);
      });
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<HevcDecompressionSession>>(made));
  auto& session = *std::get<0>(made);
  for (std::size_t i = 0; i < clip.accessUnits.size(); ++i) {
    EXPECT_EQ(session.decode(unitsOf(clip.accessUnits[i]).sample, 100 + i), DecodeStatus::ok);
  }
  session.waitForAsynchronousFrames();
  ASSERT_EQ(out.size(), 6u);
  for (std::size_t i = 0; i < out.size(); ++i)
    EXPECT_EQ(out[i], std::make_pair(std::uint64_t{100 + i}, 176));
}

TEST(HevcDecompressionSession, RefusesParameterSetsThatDescribeNoPicture) {
  const auto clip = test::encodedClip("H265", 176, 144, 1, 60);
  const Units key = unitsOf(clip.accessUnits[0]);
  Bytes noisySps = key.sps;
  for (std::size_t i = 2; i < noisySps.size(); ++i) noisySps[i] = 0xff;
  struct Case {
    const char* name;
    Bytes vps, sps, pps;
  };
  const Case cases[] = {
      {"units in the wrong places", key.sps, key.vps, key.pps},
      {"a unit of one byte", key.vps, Bytes{0x42}, key.pps},
      {"an SPS of noise", key.vps, noisySps, key.pps},
  };
  for (const auto& c : cases) {
    auto made = HevcDecompressionSession::create(c.vps, c.sps, c.pps, [](auto, auto, auto) {});
    ASSERT_TRUE(std::holds_alternative<HevcDecompressionSession::Refusal>(made)) << c.name;
    EXPECT_EQ(std::get<1>(made), HevcDecompressionSession::Refusal::badFormat) << c.name;
  }
}

}  // namespace
}  // namespace hx::video
