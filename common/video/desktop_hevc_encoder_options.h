#pragma once

// The HX_HEVC_* settings of one HEVC encoder, read from the copy of the
// environment it took when it was made. Settings that do not parse fall back
// to their defaults; values out of range are clamped.

#include <map>
#include <optional>
#include <string>

#include "core/base/time.h"

namespace hx::DesktopHEVCEncoderOptions {

using Environment = std::map<std::string, std::string>;

inline constexpr Seconds shortestKeyframePeriod{2};
inline constexpr Seconds longestKeyframePeriod{120};

// HX_HEVC_RESERVOIR as a decimal number (default 0); the rate window keeps
// it only when it is exactly 0.1 or 0.2.
std::optional<double> reservoirSeconds(const Environment& environment);
// HX_HEVC_KEYFRAME_SECONDS, clamped to 2 ... 120 s; 120 s when it does not parse.
Seconds keyframePeriod(const Environment& environment);
// HX_HEVC_LOW_LATENCY: when present, on exactly for "1"; when absent, on
// when the longer side is at most 2560 pixels.
bool lowLatency(const Environment& environment, int width, int height);
// HX_HEVC_MIN_QP (default 28), clamped to 0 ... 51; none when it does not parse.
std::optional<int> minimumQP(const Environment& environment);
// HX_HEVC_KEYFRAME_BUDGET: forced key frames get the key-frame floor unless it is "0".
bool keyframeBudget(const Environment& environment);
// HX_HEVC_TRACE and HX_HEVC_TRACE_RATES: diagnostic lines when "1".
bool trace(const Environment& environment);
bool traceRates(const Environment& environment);

}  // namespace hx::DesktopHEVCEncoderOptions
