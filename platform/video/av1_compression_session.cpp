// The AV1 compression session over libaom. libaom stays in this file (and
// av1_settings.h, which shows the benchmark how libaom is opened).
//
// libaom is opened in its real-time usage for screen content (see
// av1_settings.h): each picture's temporal unit comes back from the call
// that submitted it, key frames come only when the session asks, and a new
// target rate applies from the next picture (aom_codec_enc_config_set).
//
// Pictures: libaom reads I420 (it misreads NV12: 19 dB against the
// source, measured), so NV12 is split into I420 first.
//
// Threads: libaom starts its workers on the thread that encodes; they keep
// that thread's CPU set, so nothing is confined. As many as that thread
// may use CPUs share the rows of a tile layout chosen by the picture's
// width alone (encoder_threads.h): every machine sends the same stream.

#include "platform/video/av1_compression_session.h"

#include <algorithm>

#include "platform/video/av1_settings.h"
#include "platform/video/encoder_threads.h"
#include "platform/video/frame_codec_session.h"
#include "platform/video/session_support.h"

namespace hx::video {
namespace {

class AV1Session final : public FrameCodecSession {
 public:
  AV1Session(const SessionInit& init, OutputCallback output)
      : FrameCodecSession(init, std::move(output), false) {}
  ~AV1Session() override { invalidate(); }

 private:
  bool openEncoder(const Rates& rates) override {
    const int threads = cpusOfCallingThread();
    if (!applyAV1RealTimeConfig(config_, init().width, init().height, threads,
                                rates.bitsPerSecond)) {
      return false;
    }
    if (aom_codec_enc_init(&codec_, aom_codec_av1_cx(), &config_, 0) != AOM_CODEC_OK) return false;
    open_ = true;
    return applyAV1RealTimeControls(codec_, init().width, init().height, rates.framesPerSecond);
  }

  bool changeRates(const Rates& rates) override {
    applyAV1BitRate(config_, rates.bitsPerSecond);
    return aom_codec_enc_config_set(&codec_, &config_) == AOM_CODEC_OK;
  }

  Status encodePicture(const PlanarPicture& picture, std::int64_t ptsUs, std::int64_t durationUs,
                       bool key, Compressed& out) override {
    aom_image_t image;
    // The planes are set below; wrapping only fills in the picture's format.
    static std::uint8_t placeholder[1];
    aom_img_wrap(&image, picture.nv12 ? AOM_IMG_FMT_NV12 : AOM_IMG_FMT_I420,
                 static_cast<unsigned>(picture.width), static_cast<unsigned>(picture.height), 1,
                 placeholder);
    image.planes[AOM_PLANE_Y] = const_cast<std::uint8_t*>(picture.plane[0]);
    image.stride[AOM_PLANE_Y] = picture.stride[0];
    image.planes[AOM_PLANE_U] = const_cast<std::uint8_t*>(picture.plane[1]);
    image.stride[AOM_PLANE_U] = picture.stride[1];
    if (picture.nv12) {
      image.planes[AOM_PLANE_V] = image.planes[AOM_PLANE_U] + 1;
      image.stride[AOM_PLANE_V] = picture.stride[1];
    } else {
      image.planes[AOM_PLANE_V] = const_cast<std::uint8_t*>(picture.plane[2]);
      image.stride[AOM_PLANE_V] = picture.stride[2];
    }
    if (aom_codec_encode(&codec_, &image, ptsUs, static_cast<unsigned long>(durationUs),
                         key ? AOM_EFLAG_FORCE_KF : 0) != AOM_CODEC_OK) {
      return encoderMalfunction;
    }
    frame_.clear();
    bool keyFrame = false;
    aom_codec_iter_t iterator = nullptr;
    while (const aom_codec_cx_pkt_t* packet = aom_codec_get_cx_data(&codec_, &iterator)) {
      if (packet->kind != AOM_CODEC_CX_FRAME_PKT) continue;
      const auto* data = static_cast<const std::uint8_t*>(packet->data.frame.buf);
      frame_.insert(frame_.end(), data, data + packet->data.frame.sz);
      keyFrame = keyFrame || (packet->data.frame.flags & AOM_FRAME_IS_KEY) != 0;
    }
    out.data = frame_;
    out.key = keyFrame;
    return statusOK;
  }

  void closeEncoder() override {
    if (open_) aom_codec_destroy(&codec_);
    open_ = false;
  }

  aom_codec_enc_cfg_t config_{};
  aom_codec_ctx_t codec_{};
  bool open_ = false;
  Bytes frame_;
};

}  // namespace

void applyAV1BitRate(aom_codec_enc_cfg_t& config, std::int64_t bitsPerSecond) {
  config.rc_target_bitrate = static_cast<unsigned>(kilobitsPerSecond(bitsPerSecond));
}

bool applyAV1RealTimeConfig(aom_codec_enc_cfg_t& config, int width, int height, int threads,
                            std::int64_t bitsPerSecond) {
  if (aom_codec_enc_config_default(aom_codec_av1_cx(), &config, AOM_USAGE_REALTIME) !=
      AOM_CODEC_OK) {
    return false;
  }
  config.g_usage = AOM_USAGE_REALTIME;
  config.g_w = static_cast<unsigned>(width);
  config.g_h = static_cast<unsigned>(height);
  config.g_profile = 0;
  config.g_bit_depth = AOM_BITS_8;
  config.g_input_bit_depth = 8;
  config.g_threads = static_cast<unsigned>(std::max(1, threads));
  config.g_timebase = {1, 1000000};
  config.g_pass = AOM_RC_ONE_PASS;
  config.g_lag_in_frames = 0;
  config.g_error_resilient = 0;
  config.rc_end_usage = AOM_CBR;
  config.rc_dropframe_thresh = 0;
  config.rc_resize_mode = 0;
  config.rc_superres_mode = AOM_SUPERRES_NONE;
  config.rc_min_quantizer = 10;
  // The whole range: at 1 Mbit/s a 1080p desktop with a video playing
  // needs it to hold the rate.
  config.rc_max_quantizer = 63;
  config.rc_undershoot_pct = 50;
  config.rc_overshoot_pct = 50;
  config.rc_buf_initial_sz = 600;
  config.rc_buf_optimal_sz = 600;
  config.rc_buf_sz = 1000;
  config.kf_mode = AOM_KF_DISABLED;
  applyAV1BitRate(config, bitsPerSecond);
  return true;
}

bool applyAV1RealTimeControls(aom_codec_ctx_t& codec, int width, int height, int framesPerSecond) {
  // libaom 3.6's real-time speeds run 7 to 10; 10 keeps 1080p at 30 frames
  // a second on a few cores, 9 spends the spare time on smaller pictures.
  const int speed = std::int64_t{width} * height >= 1280 * 720 ? 10 : 9;
  const unsigned maxIntraPercent =
      static_cast<unsigned>(std::max(300, 600 / 2 * std::max(1, framesPerSecond) / 10));
  return aom_codec_control(&codec, AOME_SET_CPUUSED, speed) == AOM_CODEC_OK &&
         aom_codec_control(&codec, AV1E_SET_TUNE_CONTENT, static_cast<int>(AOM_CONTENT_SCREEN)) ==
             AOM_CODEC_OK &&
         aom_codec_control(&codec, AV1E_SET_ENABLE_PALETTE, 1) == AOM_CODEC_OK &&
         aom_codec_control(&codec, AV1E_SET_ROW_MT, 1u) == AOM_CODEC_OK &&
         aom_codec_control(&codec, AV1E_SET_TILE_COLUMNS,
                           static_cast<unsigned>(tileColumnsLog2(width))) == AOM_CODEC_OK &&
         aom_codec_control(&codec, AV1E_SET_AQ_MODE, 3u) == AOM_CODEC_OK &&
         aom_codec_control(&codec, AV1E_SET_ENABLE_CDEF, 1) == AOM_CODEC_OK &&
         aom_codec_control(&codec, AV1E_SET_ENABLE_TPL_MODEL, 0u) == AOM_CODEC_OK &&
         aom_codec_control(&codec, AV1E_SET_DELTAQ_MODE, 0u) == AOM_CODEC_OK &&
         aom_codec_control(&codec, AV1E_SET_ENABLE_ORDER_HINT, 0) == AOM_CODEC_OK &&
         aom_codec_control(&codec, AV1E_SET_ENABLE_GLOBAL_MOTION, 0) == AOM_CODEC_OK &&
         aom_codec_control(&codec, AV1E_SET_ENABLE_WARPED_MOTION, 0) == AOM_CODEC_OK &&
         aom_codec_control(&codec, AV1E_SET_ENABLE_OBMC, 0) == AOM_CODEC_OK &&
         aom_codec_control(&codec, AV1E_SET_NOISE_SENSITIVITY, 0u) == AOM_CODEC_OK &&
         aom_codec_control(&codec, AV1E_SET_COEFF_COST_UPD_FREQ, 3u) == AOM_CODEC_OK &&
         aom_codec_control(&codec, AV1E_SET_MODE_COST_UPD_FREQ, 3u) == AOM_CODEC_OK &&
         aom_codec_control(&codec, AV1E_SET_MV_COST_UPD_FREQ, 3u) == AOM_CODEC_OK &&
         aom_codec_control(&codec, AOME_SET_MAX_INTRA_BITRATE_PCT, maxIntraPercent) == AOM_CODEC_OK;
}

Status createAV1CompressionSession(const SessionInit& init, OutputCallback output,
                                   std::unique_ptr<CompressionSession>& session) {
  return makeSession<AV1Session>(init, std::move(output), session);
}

}  // namespace hx::video
