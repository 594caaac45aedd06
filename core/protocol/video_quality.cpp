#include "core/protocol/video_quality.h"

namespace hx {
namespace {

std::int64_t baseRate(Quality q) {
  switch (q) {
    case Quality::balanced: return 3'000'000;
    case Quality::sharp: return 6'000'000;
    case Quality::smooth: return 3'000'000;
    case Quality::retina: return 5'000'000;
  }
  return 3'000'000;
}

bool isSixtyFps(Quality q) { return fps(q) == 60; }

std::int64_t frameRateAdjusted(Quality q, std::optional<VideoFrameRate> frameRate) {
  const std::int64_t base = baseRate(q);
  if (!frameRate) return isSixtyFps(q) ? base * 8 / 5 : base;
  switch (*frameRate) {
    case VideoFrameRate::low: return base * 2 / 3;
    case VideoFrameRate::standard: return base;
    case VideoFrameRate::high: return base * 8 / 5;
  }
  return base;
}

}  // namespace

std::string_view title(Quality q) {
  switch (q) {
    case Quality::balanced: return "Saver";
    case Quality::sharp: return "Sharp";
    case Quality::smooth: return "Smooth";
    case Quality::retina: return "2K \u00B7 60fps";
  }
  return {};
}

int fps(Quality q) {
  switch (q) {
    case Quality::balanced:
    case Quality::sharp: return 30;
    case Quality::smooth:
    case Quality::retina: return 60;
  }
  return 30;
}

std::int64_t maxPixelEdge(Quality q) {
  switch (q) {
    case Quality::balanced: return 1920;
    case Quality::sharp: return 3200;
    case Quality::smooth: return 1920;
    case Quality::retina: return 2560;
  }
  return 1920;
}

std::int64_t maxBitrate(Quality q) { return frameRateAdjusted(q, std::nullopt); }

std::string_view resolutionTitle(Quality q) {
  switch (q) {
    case Quality::balanced:
    case Quality::smooth: return "1080p";
    case Quality::sharp: return "HD+";
    case Quality::retina: return "2K";
  }
  return {};
}

std::int64_t bitrate(Quality q, std::optional<VideoFrameRate> frameRate,
                     VideoCompression compression) {
  const std::int64_t rate = frameRateAdjusted(q, frameRate);
  return compression == VideoCompression::efficient ? rate * 2 / 3 : rate;
}

std::int64_t directBitrateFloor(Quality q, std::optional<VideoFrameRate> frameRate) {
  return 2 * frameRateAdjusted(q, frameRate);
}

std::string title(VideoFrameRate rate) { return std::to_string(rawValue(rate)) + " fps"; }

std::string_view title(VideoCompression c) {
  switch (c) {
    case VideoCompression::automatic: return "Auto";
    case VideoCompression::hevc: return "HEVC";
    case VideoCompression::balanced: return "Balanced";
    case VideoCompression::efficient: return "Saver";
    case VideoCompression::compatible: return "Compatible";
  }
  return {};
}

std::string_view detailText(VideoCompression c) {
  switch (c) {
    case VideoCompression::automatic:
    case VideoCompression::hevc: return "Best quality.";
    case VideoCompression::balanced: return "Balanced.";
    case VideoCompression::efficient: return "Saves data.";
    case VideoCompression::compatible: return "Best compatibility.";
  }
  return {};
}

std::string_view preferredCodec(VideoCompression c) {
  switch (c) {
    case VideoCompression::automatic:
    case VideoCompression::hevc: return "H265";
    case VideoCompression::balanced: return "VP9";
    case VideoCompression::efficient: return "AV1";
    case VideoCompression::compatible: return "H264";
  }
  return {};
}

VideoCompression fallback(VideoCompression c, std::int64_t failedAttempts) {
  if (failedAttempts <= 0) return c;
  if (failedAttempts == 1) {
    if (c == VideoCompression::efficient) return VideoCompression::balanced;
    if (c == VideoCompression::balanced || c == VideoCompression::compatible) return c;
  }
  return VideoCompression::compatible;
}

std::string_view title(DesktopPlacement p) {
  return p == DesktopPlacement::mirror ? "Mirror" : "Extend";
}

}  // namespace hx
