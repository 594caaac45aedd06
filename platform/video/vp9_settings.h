#pragma once

// How the VP9 session opens libvpx for real-time screen content, for the
// few places that drive libvpx themselves to compare against it (the encoder
// benchmark). Everything else goes through compression_session.h.

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <cstdint>

namespace hx::video {

// Fills a configuration: profile 0 (8-bit 4:2:0), one pass at a constant
// bit rate, no lag in frames (each picture comes back from the call that
// submitted it), error resilience, no key frames but those asked for, no
// dropped pictures, microsecond timestamps, `threads` worker threads.
// False when libvpx has no default configuration.
bool applyVP9RealTimeConfig(vpx_codec_enc_cfg_t& config, int width, int height, int threads,
                            int framesPerSecond, std::int64_t bitsPerSecond);
// Sets the target rate; applies to a running encoder through
// vpx_codec_enc_config_set.
void applyVP9BitRate(vpx_codec_enc_cfg_t& config, std::int64_t bitsPerSecond);
// The controls after vpx_codec_enc_init: the real-time speed for the size,
// tile columns for the width with the threads sharing their rows (the
// stream is the same whatever the CPUs), screen-content tuning,
// cyclic-refresh adaptive quantisation, a cap on key frames' size. False
// when libvpx refuses one.
bool applyVP9RealTimeControls(vpx_codec_ctx_t& codec, int width, int height, int framesPerSecond);

}  // namespace hx::video
