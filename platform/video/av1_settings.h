#pragma once

// How the AV1 session opens libaom for real-time screen content, for the
// few places that drive libaom themselves to compare against it (the encoder
// benchmark). Everything else goes through compression_session.h.

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>

#include <cstdint>

namespace hx::video {

// Fills a configuration: libaom's real-time usage, Main profile (8-bit
// 4:2:0), one pass at a constant bit rate, no lag in frames (each picture
// comes back from the call that submitted it), no key frames but those
// asked for, no dropped pictures, microsecond timestamps, `threads` worker
// threads. False when libaom has no default configuration.
bool applyAV1RealTimeConfig(aom_codec_enc_cfg_t& config, int width, int height, int threads,
                            std::int64_t bitsPerSecond);
void applyAV1BitRate(aom_codec_enc_cfg_t& config, std::int64_t bitsPerSecond);
// The controls after aom_codec_enc_init: the speed for the size (1080p at
// 30 frames a second on a few cores), screen-content tools (palette, screen
// tuning), tile columns for the width with the threads sharing their rows
// (the stream is the same whatever the CPUs), cyclic-refresh adaptive
// quantisation, and off what costs time without paying back in real time
// (look-ahead models, global and warped motion, OBMC, order hints). False
// when libaom refuses one.
bool applyAV1RealTimeControls(aom_codec_ctx_t& codec, int width, int height, int framesPerSecond);

}  // namespace hx::video
