#include "core/protocol/video_quality.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/display_configuration.h"

namespace hx {
namespace {

using VFR = VideoFrameRate;

TEST(Quality, PresetTable) {
  struct Row {
    Quality q;
    std::string_view title;
    int fps;
    std::int64_t edge, maxRate;
    std::string_view resolution;
  };
  const Row rows[] = {
      {Quality::balanced, "Saver", 30, 1920, 3000000, "1080p"},
      {Quality::sharp, "Sharp", 30, 3200, 6000000, "HD+"},
      {Quality::smooth, "Smooth", 60, 1920, 4800000, "1080p"},
      {Quality::retina, "2K \u00B7 60fps", 60, 2560, 8000000, "2K"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(title(r.q), r.title);
    EXPECT_EQ(fps(r.q), r.fps);
    EXPECT_EQ(maxPixelEdge(r.q), r.edge);
    EXPECT_EQ(maxBitrate(r.q), r.maxRate);
    EXPECT_EQ(resolutionTitle(r.q), r.resolution);
  }
  EXPECT_EQ(allCases<Quality>(),
            (std::array{Quality::balanced, Quality::sharp, Quality::smooth, Quality::retina}));
  std::vector<std::string_view> picker;
  for (Quality q : qualityResolutions) picker.push_back(resolutionTitle(q));
  EXPECT_EQ(picker, (std::vector<std::string_view>{"1080p", "2K", "HD+"}));
}

TEST(Quality, BitrateTable) {
  struct Row {
    Quality q;
    std::int64_t low, standard, high, absent, absentEfficient, floorAbsent;
  };
  const Row rows[] = {
      {Quality::balanced, 2000000, 3000000, 4800000, 3000000, 2000000, 6000000},
      {Quality::sharp, 4000000, 6000000, 9600000, 6000000, 4000000, 12000000},
      {Quality::smooth, 2000000, 3000000, 4800000, 4800000, 3200000, 9600000},
      {Quality::retina, 3333333, 5000000, 8000000, 8000000, 5333333, 16000000},
  };
  const auto automatic = VideoCompression::automatic;
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(rawValue(r.q)));
    EXPECT_EQ(bitrate(r.q, VFR::low, automatic), r.low);
    EXPECT_EQ(bitrate(r.q, VFR::standard, automatic), r.standard);
    EXPECT_EQ(bitrate(r.q, VFR::high, automatic), r.high);
    EXPECT_EQ(bitrate(r.q, std::nullopt, VideoCompression::hevc), r.absent);
    EXPECT_EQ(bitrate(r.q, std::nullopt, VideoCompression::efficient), r.absentEfficient);
    EXPECT_EQ(directBitrateFloor(r.q, std::nullopt), r.floorAbsent);
  }
  EXPECT_EQ(bitrate(Quality::retina, VFR::low, VideoCompression::efficient), 2222222);
  EXPECT_EQ(directBitrateFloor(Quality::balanced, VFR::high), 9600000);
  EXPECT_EQ(directBitrateFloor(Quality::balanced, VFR::high),
            2 * bitrate(Quality::balanced, VFR::high, VideoCompression::efficient) * 3 / 2);
}

TEST(VideoCompression, FallbackOrder) {
  using VC = VideoCompression;
  struct Row {
    VC c;
    std::int64_t failures;
    VC expected;
  };
  const Row rows[] = {
      {VC::efficient, 1, VC::balanced},   {VC::efficient, 2, VC::compatible},
      {VC::hevc, 1, VC::compatible},      {VC::automatic, 1, VC::compatible},
      {VC::balanced, 1, VC::balanced},    {VC::compatible, 1, VC::compatible},
      {VC::balanced, 2, VC::compatible},  {VC::hevc, 0, VC::hevc},
      {VC::efficient, -3, VC::efficient},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(fallback(r.c, r.failures), r.expected) << rawValue(r.c) << " after " << r.failures;
  }
  EXPECT_EQ(preferredCodec(VC::automatic), "H265");
  EXPECT_EQ(preferredCodec(VC::efficient), "AV1");
  EXPECT_EQ(title(VC::efficient), "Saver");
}

TEST(VideoVocabulary, RawValuesOnly) {
  EXPECT_THROW(fromJson<Quality>(Json("Saver")), DecodeError);
  EXPECT_EQ(fromJson<Quality>(Json("retina")), Quality::retina);
  EXPECT_THROW(fromJson<VideoFrameRate>(Json("30")), DecodeError);
  EXPECT_THROW(fromJson<VideoFrameRate>(Json(45)), DecodeError);
  EXPECT_EQ(fromJson<VideoFrameRate>(Json(15)), VFR::low);
  EXPECT_EQ(title(VFR::high), "60 fps");
  EXPECT_EQ(fromJson<DesktopPlacement>(Json("extend")), DesktopPlacement::extend);
  EXPECT_THROW(fromJson<DesktopPlacement>(Json("Extend")), DecodeError);
}

TEST(DisplayConfiguration, ValidatesSizeOnly) {
  struct Row {
    std::int64_t w, h;
    bool valid;
  };
  const Row rows[] = {{2048, 1536, true}, {640, 480, true},  {2049, 1536, false},
                      {640, 479, false},  {639, 480, false}, {2048, 1537, false}};
  for (const auto& r : rows) {
    DisplayConfiguration c{.logicalWidth = r.w, .logicalHeight = r.h, .quality = Quality::sharp};
    if (r.valid) {
      EXPECT_NO_THROW(c.validate()) << r.w << "x" << r.h;
    } else {
      try {
        c.validate();
        ADD_FAILURE() << r.w << "x" << r.h << " passed";
      } catch (const ConnectionFault& f) {
        EXPECT_STREQ(f.what(), "Invalid message.");
      }
    }
  }
}

TEST(DisplayConfiguration, JsonForm) {
  DisplayConfiguration c{
      .logicalWidth = 1280, .logicalHeight = 800, .hiDPI = true, .quality = Quality::smooth};
  EXPECT_EQ(encodeJson(c),
            R"({"logicalWidth":1280,"logicalHeight":800,"hiDPI":true,"quality":"smooth"})");
  c.frameRate = VFR::low;
  EXPECT_EQ(decodeJson<DisplayConfiguration>(encodeJson(c)), c);
  // Decoding does not validate.
  EXPECT_EQ(decodeJson<DisplayConfiguration>(
                R"({"logicalWidth":1,"logicalHeight":1,"hiDPI":false,"quality":"sharp"})")
                .logicalWidth,
            1);
  EXPECT_THROW(decodeJson<DisplayConfiguration>(
                   R"({"logicalWidth":1280,"logicalHeight":800,"quality":"sharp"})"),
               DecodeError);
}

}  // namespace
}  // namespace hx
