#pragma once

// Bare libx264, opened as the host's H.264 compression session opens it
// (x264_settings.h), for the benchmarks that set the host's encoding beside
// the library alone. It reads NV12 pictures as capture hands them over.

#include <cstdint>

// Brings x264.h after the integer types it needs.
#include "platform/video/x264_settings.h"

namespace hx::bench {

class BareX264 {
 public:
  BareX264(video::H264Profile profile, int width, int height, int fps, std::int64_t bitrate) {
    if (video::applyLowLatencySettings(param_, profile, width, height, fps, bitrate))
      encoder_ = x264_encoder_open(&param_);
  }
  ~BareX264() {
    if (encoder_ != nullptr) x264_encoder_close(encoder_);
  }
  BareX264(const BareX264&) = delete;
  BareX264& operator=(const BareX264&) = delete;

  bool started() const { return encoder_ != nullptr; }

  // Encodes the next picture (anything with NV12's two planes and their
  // strides), as an IDR picture when `key`; the size of what came out, or a
  // negative number when x264 failed.
  template <class Picture>
  int encode(const Picture& nv12, bool key) {
    x264_picture_t input;
    x264_picture_t output;
    x264_picture_init(&input);
    input.img.i_csp = X264_CSP_NV12;
    input.img.i_plane = 2;
    for (int plane = 0; plane < 2; ++plane) {
      input.img.plane[plane] = const_cast<std::uint8_t*>(nv12.plane(plane).data());
      input.img.i_stride[plane] = nv12.stride(plane);
    }
    input.i_pts = pts_++;
    input.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    return x264_encoder_encode(encoder_, &nals, &count, &input, &output);
  }

 private:
  x264_param_t param_{};
  x264_t* encoder_ = nullptr;
  std::int64_t pts_ = 0;
};

}  // namespace hx::bench
