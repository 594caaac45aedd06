#pragma once

// How the compression session opens x265 for real-time screen content, for
// the few places that drive x265 themselves to compare against it (the
// encoder benchmark). Everything else goes through compression_session.h.

#include <x265.h>

namespace hx::video {

// Fills a parameter set made by x265_param_alloc: ultrafast / zero latency,
// no B-frames, no look-ahead, one frame thread, no scene cuts, key frames
// and every picture's QP chosen by the caller, no adaptive quantisation,
// length-prefixed units without SEI or repeated headers, Main profile.
// False when x265 refuses the preset or the profile.
bool applyScreenContentSettings(x265_param& param, int width, int height, int framesPerSecond);

}  // namespace hx::video
