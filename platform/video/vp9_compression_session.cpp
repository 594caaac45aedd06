// The VP9 compression session over libvpx. libvpx stays in this file (and
// vp9_settings.h, which shows the benchmark how libvpx is opened).
//
// libvpx is opened for real-time screen content (see vp9_settings.h): each
// picture's frame comes back from the call that submitted it, key frames
// come only when the session asks, and a new target rate applies from the
// next picture (vpx_codec_enc_config_set). The frame rate libvpx plans with
// follows the pictures' timestamps.
//
// Pictures: libvpx reads NV12 and I420 as they are.
//
// Threads: libvpx starts its workers on the thread that encodes; they keep
// that thread's CPU set, so nothing is confined. As many as that thread
// may use CPUs share the rows of a tile layout chosen by the picture's
// width alone (encoder_threads.h): every machine sends the same stream.

#include "platform/video/vp9_compression_session.h"

#include <algorithm>

#include "platform/video/encoder_threads.h"
#include "platform/video/frame_codec_session.h"
#include "platform/video/session_support.h"
#include "platform/video/vp9_settings.h"

namespace hx::video {
namespace {

class VP9Session final : public FrameCodecSession {
 public:
  VP9Session(const SessionInit& init, OutputCallback output)
      : FrameCodecSession(init, std::move(output), true) {}
  ~VP9Session() override { invalidate(); }

 private:
  bool openEncoder(const Rates& rates) override {
    const int threads = cpusOfCallingThread();
    if (!applyVP9RealTimeConfig(config_, init().width, init().height, threads,
                                rates.framesPerSecond, rates.bitsPerSecond)) {
      return false;
    }
    if (vpx_codec_enc_init(&codec_, vpx_codec_vp9_cx(), &config_, 0) != VPX_CODEC_OK) return false;
    open_ = true;
    return applyVP9RealTimeControls(codec_, init().width, init().height, rates.framesPerSecond);
  }

  bool changeRates(const Rates& rates) override {
    applyVP9BitRate(config_, rates.bitsPerSecond);
    return vpx_codec_enc_config_set(&codec_, &config_) == VPX_CODEC_OK;
  }

  Status encodePicture(const PlanarPicture& picture, std::int64_t ptsUs, std::int64_t durationUs,
                       bool key, Compressed& out) override {
    vpx_image_t image;
    // The planes are set below; wrapping only fills in the picture's format.
    static std::uint8_t placeholder[1];
    vpx_img_wrap(&image, picture.nv12 ? VPX_IMG_FMT_NV12 : VPX_IMG_FMT_I420, picture.width,
                 picture.height, 1, placeholder);
    image.planes[VPX_PLANE_Y] = const_cast<std::uint8_t*>(picture.plane[0]);
    image.stride[VPX_PLANE_Y] = picture.stride[0];
    image.planes[VPX_PLANE_U] = const_cast<std::uint8_t*>(picture.plane[1]);
    image.stride[VPX_PLANE_U] = picture.stride[1];
    if (picture.nv12) {
      image.planes[VPX_PLANE_V] = image.planes[VPX_PLANE_U] + 1;
      image.stride[VPX_PLANE_V] = picture.stride[1];
    } else {
      image.planes[VPX_PLANE_V] = const_cast<std::uint8_t*>(picture.plane[2]);
      image.stride[VPX_PLANE_V] = picture.stride[2];
    }
    if (vpx_codec_encode(&codec_, &image, ptsUs, static_cast<unsigned long>(durationUs),
                         key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME) != VPX_CODEC_OK) {
      return encoderMalfunction;
    }
    frame_.clear();
    bool keyFrame = false;
    vpx_codec_iter_t iterator = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec_, &iterator)) {
      if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* data = static_cast<const std::uint8_t*>(packet->data.frame.buf);
      frame_.insert(frame_.end(), data, data + packet->data.frame.sz);
      keyFrame = keyFrame || (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    }
    out.data = frame_;
    out.key = keyFrame;
    return statusOK;
  }

  void closeEncoder() override {
    if (open_) vpx_codec_destroy(&codec_);
    open_ = false;
  }

  vpx_codec_enc_cfg_t config_{};
  vpx_codec_ctx_t codec_{};
  bool open_ = false;
  Bytes frame_;
};

}  // namespace

void applyVP9BitRate(vpx_codec_enc_cfg_t& config, std::int64_t bitsPerSecond) {
  config.rc_target_bitrate = static_cast<unsigned>(kilobitsPerSecond(bitsPerSecond));
}

bool applyVP9RealTimeConfig(vpx_codec_enc_cfg_t& config, int width, int height, int threads,
                            int framesPerSecond, std::int64_t bitsPerSecond) {
  if (vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &config, 0) != VPX_CODEC_OK) return false;
  (void)framesPerSecond;  // libvpx plans with the timestamps' spacing
  config.g_w = static_cast<unsigned>(width);
  config.g_h = static_cast<unsigned>(height);
  config.g_profile = 0;
  config.g_bit_depth = VPX_BITS_8;
  config.g_input_bit_depth = 8;
  config.g_threads = static_cast<unsigned>(std::max(1, threads));
  config.g_timebase = {1, 1000000};
  config.g_pass = VPX_RC_ONE_PASS;
  config.g_lag_in_frames = 0;
  config.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  config.rc_end_usage = VPX_CBR;
  config.rc_dropframe_thresh = 0;
  config.rc_resize_allowed = 0;
  config.rc_min_quantizer = 2;
  // The whole range: at 1 Mbit/s a 1080p desktop with a video playing
  // needs it to hold the rate.
  config.rc_max_quantizer = 63;
  config.rc_undershoot_pct = 50;
  config.rc_overshoot_pct = 50;
  config.rc_buf_initial_sz = 500;
  config.rc_buf_optimal_sz = 600;
  config.rc_buf_sz = 1000;
  config.kf_mode = VPX_KF_DISABLED;
  applyVP9BitRate(config, bitsPerSecond);
  return true;
}

bool applyVP9RealTimeControls(vpx_codec_ctx_t& codec, int width, int height, int framesPerSecond) {
  // Speeds 5 to 9 are libvpx's real-time ones; 8 keeps 1080p at 30 frames a
  // second on a few cores.
  const int speed = std::int64_t{width} * height >= 1280 * 720 ? 8 : 7;
  // A key frame may take what half the buffer's optimum would fill.
  const unsigned maxIntraPercent =
      static_cast<unsigned>(std::max(300, 600 / 2 * std::max(1, framesPerSecond) / 10));
  return vpx_codec_control(&codec, VP8E_SET_CPUUSED, speed) == VPX_CODEC_OK &&
         vpx_codec_control(&codec, VP9E_SET_ROW_MT, 1u) == VPX_CODEC_OK &&
         vpx_codec_control(&codec, VP9E_SET_TILE_COLUMNS, tileColumnsLog2(width)) ==
             VPX_CODEC_OK &&
         vpx_codec_control(&codec, VP9E_SET_TUNE_CONTENT, static_cast<int>(VP9E_CONTENT_SCREEN)) ==
             VPX_CODEC_OK &&
         vpx_codec_control(&codec, VP9E_SET_AQ_MODE, 3u) == VPX_CODEC_OK &&
         vpx_codec_control(&codec, VP9E_SET_FRAME_PARALLEL_DECODING, 0u) == VPX_CODEC_OK &&
         vpx_codec_control(&codec, VP9E_SET_NOISE_SENSITIVITY, 0u) == VPX_CODEC_OK &&
         vpx_codec_control(&codec, VP8E_SET_STATIC_THRESHOLD, 1u) == VPX_CODEC_OK &&
         vpx_codec_control(&codec, VP8E_SET_MAX_INTRA_BITRATE_PCT, maxIntraPercent) == VPX_CODEC_OK;
}

Status createVP9CompressionSession(const SessionInit& init, OutputCallback output,
                                   std::unique_ptr<CompressionSession>& session) {
  return makeSession<VP9Session>(init, std::move(output), session);
}

}  // namespace hx::video
