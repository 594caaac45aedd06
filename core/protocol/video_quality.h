#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/codec/json_fwd.h"
#include "core/codec/raw_values.h"

namespace hx {

// Picture presets a device chooses from.
enum class Quality { balanced, sharp, smooth, retina };
// Frame rates a device can ask for explicitly.
enum class VideoFrameRate { low, standard, high };
// Compression choices, each with a preferred codec and a fallback order.
enum class VideoCompression { automatic, hevc, balanced, efficient, compatible };
// Whether a virtual display mirrors the main screen or extends it.
enum class DesktopPlacement { mirror, extend };

template <>
struct RawValues<Quality> {
  static constexpr std::array table{
      std::pair{Quality::balanced, std::string_view("balanced")},
      std::pair{Quality::sharp, std::string_view("sharp")},
      std::pair{Quality::smooth, std::string_view("smooth")},
      std::pair{Quality::retina, std::string_view("retina")},
  };
};

template <>
struct RawValues<VideoFrameRate> {
  static constexpr std::array table{
      std::pair{VideoFrameRate::low, 15},
      std::pair{VideoFrameRate::standard, 30},
      std::pair{VideoFrameRate::high, 60},
  };
};

template <>
struct RawValues<VideoCompression> {
  static constexpr std::array table{
      std::pair{VideoCompression::automatic, std::string_view("automatic")},
      std::pair{VideoCompression::hevc, std::string_view("hevc")},
      std::pair{VideoCompression::balanced, std::string_view("balanced")},
      std::pair{VideoCompression::efficient, std::string_view("efficient")},
      std::pair{VideoCompression::compatible, std::string_view("compatible")},
  };
};

template <>
struct RawValues<DesktopPlacement> {
  static constexpr std::array table{
      std::pair{DesktopPlacement::mirror, std::string_view("mirror")},
      std::pair{DesktopPlacement::extend, std::string_view("extend")},
  };
};

// Quality presets.
std::string_view title(Quality q);
int fps(Quality q);
std::int64_t maxPixelEdge(Quality q);
std::int64_t maxBitrate(Quality q);
std::string_view resolutionTitle(Quality q);
// The presets a resolution picker offers, in its order.
inline constexpr std::array<Quality, 3> qualityResolutions{Quality::balanced, Quality::retina,
                                                           Quality::sharp};

// Target bit rate in bits per second (integer arithmetic, multiply then divide).
std::int64_t bitrate(Quality q, std::optional<VideoFrameRate> frameRate,
                     VideoCompression compression);
// Lowest bit rate for direct media: twice the frame-rate-adjusted base rate.
std::int64_t directBitrateFloor(Quality q, std::optional<VideoFrameRate> frameRate);

// Frame rates: "15 fps" and so on.
std::string title(VideoFrameRate rate);

// Compressions.
std::string_view title(VideoCompression c);
// Named so as not to clash with the namespace hx::detail.
std::string_view detailText(VideoCompression c);
std::string_view preferredCodec(VideoCompression c);
// The compression to try after `failedAttempts` failures.
VideoCompression fallback(VideoCompression c, std::int64_t failedAttempts);

std::string_view title(DesktopPlacement p);

}  // namespace hx
