#pragma once

// How the compression session opens libx264 for real-time screen content,
// for the few places that drive x264 themselves to compare against it (the
// encoder benchmark). Everything else goes through compression_session.h.

// x264.h uses the fixed-width integer types without including their header.
#include <x264.h>

#include <cstdint>

namespace hx::video {

enum class H264Profile {
  constrainedHigh,      // High without B-frames, progressive only
  constrainedBaseline,  // Baseline without the tools Main lacks
};

// Fills a parameter set: the ultrafast preset tuned for zero latency, no
// B-frames, no look-ahead, no scene-cut key frames (key frames come only
// when the caller asks), the calling thread alone up to 2560x1600 and
// slice threads (as many as it may use CPUs) above, so each picture comes
// back from the call that submitted it, an average bit rate with a VBV of
// two frame intervals, NV12 input, level 5.2, and 4-byte length-prefixed
// NAL units with SPS and PPS in front of every IDR. Constrained High turns on CABAC and the 8x8 transform, the
// tools that make a High stream (ultrafast alone writes Baseline). False
// when x264 refuses the preset or the profile.
bool applyLowLatencySettings(x264_param_t& param, H264Profile profile, int width, int height,
                             int framesPerSecond, std::int64_t bitsPerSecond);

// Sets the average bit rate and its VBV (maximum rate equal to the average,
// buffer of two frame intervals at the parameter set's frame rate). Applies
// to a running encoder through x264_encoder_reconfig.
void applyBitRate(x264_param_t& param, std::int64_t bitsPerSecond);

}  // namespace hx::video
