// The H.264 compression session over libx264. x264 and libyuv stay in this
// file (and x264_settings.h, which shows the benchmark how x264 is opened).
//
// x264 is opened for real-time screen content (see applyLowLatencySettings):
// each picture's output comes back from the call that submitted it, and key
// frames come only when the session asks for one.
//
// Unlike x265 3.5, x264 applies a new bit rate to a running encoder
// (x264_encoder_reconfig, as long as its VBV was on from the start), so the
// session leaves rate control to x264. x264 cannot change its frame rate
// once open; its rate control spends bit rate / frame rate on each picture,
// so a later frame rate is met by scaling the rate handed to x264.
//
// Pictures: x264 reads NV12 (which it keeps internally) and I420 as they
// are; BGRA and pictures of another size are brought to NV12 at the
// session's size with libyuv.
//
// Threads: x264 starts its slice threads in x264_encoder_open, and they keep
// the CPU set of the thread that opened the encoder (x265's pool, by
// contrast, moves itself onto the whole NUMA node), so nothing is confined.

#include "platform/video/x264_compression_session.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "core/base/big_endian.h"
#include "platform/video/key_frame_schedule.h"
#include "platform/video/x264_settings.h"

namespace hx::video {
namespace {

// Constraint flags of the SPS as the two offered entries declare them:
// constraint_set4 (progressive only) and constraint_set5 (no B-slices) for
// Constrained High; constraint_set0 to set2 for Constrained Baseline. x264
// writes neither set, though its streams keep to both.
constexpr std::uint8_t kProfileHigh = 100;
constexpr std::uint8_t kProfileBaseline = 66;
constexpr std::uint8_t kConstrainedHighFlags = 0x0c;
constexpr std::uint8_t kConstrainedBaselineFlags = 0xe0;

struct X264EncoderClose {
  void operator()(x264_t* e) const { x264_encoder_close(e); }
};

std::optional<H264Profile> profileNamed(const std::string& name) {
  if (name == profileH264ConstrainedHigh52) return H264Profile::constrainedHigh;
  if (name == profileH264ConstrainedBaseline52) return H264Profile::constrainedBaseline;
  return std::nullopt;
}

// The unit behind x264's 4-byte length.
ByteView unitOf(const x264_nal_t& nal) {
  if (nal.i_payload <= 4) return {};
  return ByteView(nal.p_payload + 4, static_cast<std::size_t>(nal.i_payload) - 4);
}

int cpusOfCallingThread() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return std::max(1, CPU_COUNT(&cpus));
}

class X264Session final : public CompressionSession {
 public:
  X264Session(const SessionInit& init, OutputCallback output)
      : init_(init), output_(std::move(output)) {
    format_.width = init.width;
    format_.height = init.height;
  }
  ~X264Session() override { invalidate(); }

  Status setProperty(Property property, const PropertyValue& value) override {
    std::lock_guard guard(mutex_);
    return apply(property, value);
  }

  Status setProperties(const std::vector<std::pair<Property, PropertyValue>>& values) override {
    std::lock_guard guard(mutex_);
    for (const auto& [property, value] : values) {
      if (const Status status = apply(property, value); status != statusOK) return status;
    }
    return statusOK;
  }

  std::optional<PropertyValue> copyProperty(Property property) const override {
    std::lock_guard guard(mutex_);
    switch (property) {
      case Property::realTime:
        return realTime_;
      case Property::allowFrameReordering:
        return false;
      case Property::profileLevel:
        return std::string(profile_ == H264Profile::constrainedHigh
                               ? profileH264ConstrainedHigh52
                               : profileH264ConstrainedBaseline52);
      case Property::maxKeyFrameInterval:
      case Property::maxKeyFrameIntervalDuration:
        return keyFrames_.copy(property);
      case Property::expectedFrameRate:
        return expectedFrameRate_;
      case Property::averageBitRate:
        return bitRate_;
      case Property::maxFrameDelayCount:
        return maxFrameDelayCount_;
      case Property::usingHardwareAcceleratedVideoEncoder:
        return false;
      case Property::minAllowedFrameQP:
      case Property::dataRateLimits:
        return std::nullopt;
    }
    return std::nullopt;
  }

  Status prepareToEncodeFrames() override {
    std::lock_guard encoding(encodeMutex_);
    std::lock_guard guard(mutex_);
    return open();
  }

  Status encodeFrame(std::shared_ptr<const PixelBuffer> picture, std::int64_t presentationTimeNs,
                     Seconds, const FrameProperties& properties, FrameReference frame) override {
    std::lock_guard encoding(encodeMutex_);
    std::unique_lock guard(mutex_);
    if (invalid_) return invalidSession;
    if (!picture || picture->width() <= 0 || picture->height() <= 0) return parameterError;
    if (const Status status = open(); status != statusOK) return status;
    if (rateChanged_) reconfigureRate();

    x264_picture_t input;
    x264_picture_init(&input);
    if (!prepare(*picture, input.img)) return parameterError;
    const Seconds at = std::chrono::duration_cast<Seconds>(nanoseconds(presentationTimeNs));
    input.i_type = keyFrames_.due(properties.forceKeyFrame, at) ? X264_TYPE_IDR : X264_TYPE_AUTO;
    input.i_pts = pictureCount_++;
    waiting_.push_back({input.i_pts, at, std::move(frame)});
    guard.unlock();
    return encodeAndEmit(&input);
  }

  Status completeFrames() override {
    std::lock_guard encoding(encodeMutex_);
    {
      std::lock_guard guard(mutex_);
      if (invalid_) return invalidSession;
      if (!encoder_) return statusOK;
    }
    // Nothing waits with the settings the session opens x264 with; a
    // picture that did is flushed out here.
    while (x264_encoder_delayed_frames(encoder_.get()) > 0) {
      if (const Status status = encodeAndEmit(nullptr); status != statusOK) return status;
    }
    return statusOK;
  }

  void invalidate() override {
    std::lock_guard encoding(encodeMutex_);
    std::lock_guard guard(mutex_);
    invalid_ = true;
    encoder_.reset();
    waiting_.clear();
  }

 private:
  struct Waiting {
    std::int64_t pts = 0;
    Seconds at{0};
    FrameReference frame;
  };

  Status apply(Property property, const PropertyValue& value) {
    if (invalid_) return invalidSession;
    switch (property) {
      case Property::realTime:
        if (!std::holds_alternative<bool>(value)) return parameterError;
        realTime_ = std::get<bool>(value);
        return statusOK;
      case Property::allowFrameReordering:
        if (!std::holds_alternative<bool>(value)) return parameterError;
        return std::get<bool>(value) ? propertyNotSupported : statusOK;
      case Property::profileLevel: {
        const auto* text = std::get_if<std::string>(&value);
        if (text == nullptr) return parameterError;
        const std::optional<H264Profile> profile = profileNamed(*text);
        // The profile is written into the stream's SPS when x264 opens.
        if (!profile || (encoder_ && *profile != profile_)) return propertyNotSupported;
        profile_ = *profile;
        return statusOK;
      }
      case Property::maxKeyFrameInterval:
      case Property::maxKeyFrameIntervalDuration:
        return keyFrames_.apply(property, value);
      case Property::expectedFrameRate: {
        const auto* fps = propertyInteger(value);
        if (fps == nullptr || *fps < 0) return parameterError;
        rateChanged_ = rateChanged_ || *fps != expectedFrameRate_;
        expectedFrameRate_ = *fps;
        return statusOK;
      }
      case Property::averageBitRate: {
        const auto* bits = propertyInteger(value);
        if (bits == nullptr || *bits <= 0) return parameterError;
        rateChanged_ = rateChanged_ || *bits != bitRate_;
        bitRate_ = *bits;
        return statusOK;
      }
      case Property::maxFrameDelayCount: {
        // Output never waits for a later picture, which every count allows.
        const auto* frames = propertyInteger(value);
        if (frames == nullptr || *frames < 0) return parameterError;
        maxFrameDelayCount_ = *frames;
        return statusOK;
      }
      case Property::minAllowedFrameQP:
      case Property::dataRateLimits:
      case Property::usingHardwareAcceleratedVideoEncoder:
        return propertyNotSupported;
    }
    return propertyNotSupported;
  }

  int currentFrameRate() const {
    return expectedFrameRate_ > 0 ? static_cast<int>(expectedFrameRate_) : openFrameRate_;
  }

  // x264 spends bit rate / its own frame rate on every picture.
  std::int64_t rateForX264() const {
    return static_cast<std::int64_t>(std::llround(static_cast<double>(bitRate_) * openFrameRate_ /
                                                  currentFrameRate()));
  }

  Status open() {
    if (invalid_) return invalidSession;
    if (encoder_) return statusOK;
    openFrameRate_ = expectedFrameRate_ > 0 ? static_cast<int>(expectedFrameRate_) : 60;
    x264_param_t param;
    if (!applyLowLatencySettings(param, profile_, init_.width, init_.height, openFrameRate_,
                                 rateForX264())) {
      return encoderMalfunction;
    }
    std::unique_ptr<x264_t, X264EncoderClose> encoder(x264_encoder_open(&param));
    if (!encoder) return encoderMalfunction;
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    if (x264_encoder_headers(encoder.get(), &nals, &nalCount) < 0) return encoderMalfunction;
    Bytes sps;
    Bytes pps;
    for (int i = 0; i < nalCount; ++i) {
      const ByteView unit = unitOf(nals[i]);
      if (nals[i].i_type == NAL_SPS) sps.assign(unit.begin(), unit.end());
      if (nals[i].i_type == NAL_PPS) pps.assign(unit.begin(), unit.end());
    }
    if (!markProfile(sps) || pps.empty()) return encoderMalfunction;
    format_.parameterSets = {std::move(sps), std::move(pps)};
    encoder_ = std::move(encoder);
    rateChanged_ = false;
    return statusOK;
  }

  // Sets the constraint flags of the session's profile in an SPS; false
  // when the SPS is not of that profile.
  bool markProfile(Bytes& sps) const {
    if (sps.size() < 4) return false;
    const bool high = profile_ == H264Profile::constrainedHigh;
    if (sps[1] != (high ? kProfileHigh : kProfileBaseline)) return false;
    // Three fixed bytes after the header, never touched by emulation
    // prevention: a non-zero level follows the flags.
    sps[2] = high ? kConstrainedHighFlags : kConstrainedBaselineFlags;
    return true;
  }

  void reconfigureRate() {
    rateChanged_ = false;
    x264_param_t param;
    x264_encoder_parameters(encoder_.get(), &param);
    applyBitRate(param, rateForX264());
    // A refusal keeps the rate x264 had; the next change tries again.
    x264_encoder_reconfig(encoder_.get(), &param);
  }

  // Points x264's image at the picture's planes, or at NV12 scratch memory
  // when it must be converted or scaled.
  bool prepare(const PixelBuffer& picture, x264_image_t& image) {
    const int width = picture.width();
    const int height = picture.height();
    const bool sameSize = width == init_.width && height == init_.height;
    const auto planeOf = [&](int index) {
      return const_cast<std::uint8_t*>(picture.plane(index).data());
    };
    const int chromaWidth = (init_.width + 1) / 2;
    const int chromaHeight = (init_.height + 1) / 2;
    const std::size_t luma = std::size_t(init_.width) * init_.height;
    const auto useScratch = [&] {
      image.i_csp = X264_CSP_NV12;
      image.i_plane = 2;
      image.plane[0] = scratch_.data();
      image.i_stride[0] = init_.width;
      image.plane[1] = scratch_.data() + luma;
      image.i_stride[1] = chromaWidth * 2;
    };
    scratch_.resize(luma + std::size_t(chromaWidth) * chromaHeight * 2);
    switch (picture.format()) {
      case PixelBuffer::Format::nv12:
        if (picture.planeCount() < 2) return false;
        if (sameSize) {
          image.i_csp = X264_CSP_NV12;
          image.i_plane = 2;
          for (int i = 0; i < 2; ++i) {
            image.plane[i] = planeOf(i);
            image.i_stride[i] = picture.stride(i);
          }
          return true;
        }
        useScratch();
        return libyuv::NV12Scale(planeOf(0), picture.stride(0), planeOf(1), picture.stride(1),
                                 width, height, image.plane[0], image.i_stride[0], image.plane[1],
                                 image.i_stride[1], init_.width, init_.height,
                                 libyuv::kFilterBox) == 0;
      case PixelBuffer::Format::i420:
        if (picture.planeCount() < 3) return false;
        image.i_csp = X264_CSP_I420;
        image.i_plane = 3;
        if (sameSize) {
          for (int i = 0; i < 3; ++i) {
            image.plane[i] = planeOf(i);
            image.i_stride[i] = picture.stride(i);
          }
          return true;
        }
        image.plane[0] = scratch_.data();
        image.plane[1] = scratch_.data() + luma;
        image.plane[2] = image.plane[1] + std::size_t(chromaWidth) * chromaHeight;
        image.i_stride[0] = init_.width;
        image.i_stride[1] = chromaWidth;
        image.i_stride[2] = chromaWidth;
        return libyuv::I420Scale(planeOf(0), picture.stride(0), planeOf(1), picture.stride(1),
                                 planeOf(2), picture.stride(2), width, height, image.plane[0],
                                 image.i_stride[0], image.plane[1], image.i_stride[1],
                                 image.plane[2], image.i_stride[2], init_.width, init_.height,
                                 libyuv::kFilterBox) == 0;
      case PixelBuffer::Format::bgra: {
        if (picture.planeCount() < 1) return false;
        useScratch();
        if (sameSize) {
          return libyuv::ARGBToNV12(planeOf(0), picture.stride(0), image.plane[0],
                                    image.i_stride[0], image.plane[1], image.i_stride[1], width,
                                    height) == 0;
        }
        const int sourceChromaWidth = (width + 1) / 2;
        const std::size_t sourceLuma = std::size_t(width) * height;
        converted_.resize(sourceLuma + std::size_t(sourceChromaWidth) * ((height + 1) / 2) * 2);
        std::uint8_t* y = converted_.data();
        std::uint8_t* uv = y + sourceLuma;
        return libyuv::ARGBToNV12(planeOf(0), picture.stride(0), y, width, uv,
                                  sourceChromaWidth * 2, width, height) == 0 &&
               libyuv::NV12Scale(y, width, uv, sourceChromaWidth * 2, width, height,
                                 image.plane[0], image.i_stride[0], image.plane[1],
                                 image.i_stride[1], init_.width, init_.height,
                                 libyuv::kFilterBox) == 0;
      }
    }
    return false;
  }

  // Encodes one picture (or flushes, with none) and hands out what x264
  // gave back. Called with encodeMutex_ held and mutex_ not.
  Status encodeAndEmit(x264_picture_t* input) {
    x264_picture_t output;
    x264_picture_init(&output);
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    const int produced = x264_encoder_encode(encoder_.get(), &nals, &nalCount, input, &output);
    if (produced < 0) {
      std::unique_lock guard(mutex_);
      if (input != nullptr && !waiting_.empty()) {
        Waiting failed = std::move(waiting_.back());
        waiting_.pop_back();
        guard.unlock();
        output_(failed.frame, encoderMalfunction, 0, nullptr);
      }
      return encoderMalfunction;
    }
    if (produced == 0) return statusOK;

    sample_.clear();
    for (int i = 0; i < nalCount; ++i) {
      const ByteView unit = unitOf(nals[i]);
      if (unit.empty()) continue;
      switch (nals[i].i_type) {
        case NAL_SPS: {
          // Repeated before every IDR; the same unless x264 changed it.
          Bytes sps(unit.begin(), unit.end());
          if (markProfile(sps)) format_.parameterSets[0] = std::move(sps);
          break;
        }
        case NAL_PPS:
          format_.parameterSets[1].assign(unit.begin(), unit.end());
          break;
        case NAL_SEI:
        case NAL_AUD:
        case NAL_FILLER:
          break;  // x264's own notes and padding: nothing a viewer needs
        default:
          appendBigEndian(sample_, static_cast<std::uint32_t>(unit.size()));
          sample_.insert(sample_.end(), unit.begin(), unit.end());
      }
    }
    const bool key = output.b_keyframe != 0;
    std::unique_lock guard(mutex_);
    // x264 hands pictures back in the order they went in.
    Waiting picture;
    while (!waiting_.empty() && waiting_.front().pts <= output.i_pts) {
      picture = std::move(waiting_.front());
      waiting_.pop_front();
    }
    keyFrames_.encoded(key, picture.at);
    guard.unlock();
    if (sample_.empty()) {
      output_(picture.frame, statusOK, infoFrameDropped, nullptr);
      return statusOK;
    }
    EncodedSample sample;
    sample.data = sample_;
    if (!key) sample.notSync = true;
    sample.format = &format_;
    output_(picture.frame, statusOK, 0, &sample);
    return statusOK;
  }

  const SessionInit init_;
  const OutputCallback output_;
  // Serialises encoding, completion and invalidation, output included; the
  // encoder, the format and the scratch memory belong to its holder.
  std::mutex encodeMutex_;
  mutable std::mutex mutex_;
  bool invalid_ = false;
  bool realTime_ = false;
  H264Profile profile_ = H264Profile::constrainedHigh;
  KeyFrameSchedule keyFrames_;
  std::int64_t expectedFrameRate_ = 0;
  std::int64_t maxFrameDelayCount_ = 0;
  std::int64_t bitRate_ = 1000000;
  // Set by a rate or frame-rate change; applied before the next picture.
  bool rateChanged_ = false;
  int openFrameRate_ = 60;
  std::unique_ptr<x264_t, X264EncoderClose> encoder_;
  FormatDescription format_;
  std::int64_t pictureCount_ = 0;
  std::deque<Waiting> waiting_;
  Bytes scratch_;
  Bytes converted_;
  Bytes sample_;
};

}  // namespace

void applyBitRate(x264_param_t& param, std::int64_t bitsPerSecond) {
  const int kbps = static_cast<int>(std::clamp<std::int64_t>((bitsPerSecond + 500) / 1000, 1,
                                                             std::int64_t{1} << 30));
  param.rc.i_bitrate = kbps;
  param.rc.i_vbv_max_bitrate = kbps;
  // Two frame intervals of the rate, rounded up. With one, x264 plans so
  // far below the buffer's edge that it spends a third to a half of the
  // rate (measured at 640x360 to 1080p, 1 to 6 Mbit/s); with two it comes
  // within a fifth to a third, and no picture takes more than two frame
  // intervals to send.
  const double fps = param.i_fps_den > 0 ? double(param.i_fps_num) / param.i_fps_den : 60;
  param.rc.i_vbv_buffer_size =
      std::max(1, static_cast<int>(std::ceil(2.0 * kbps / std::max(1.0, fps))));
}

bool applyLowLatencySettings(x264_param_t& param, H264Profile profile, int width, int height,
                             int framesPerSecond, std::int64_t bitsPerSecond) {
  if (x264_param_default_preset(&param, "ultrafast", "zerolatency") != 0) return false;
  param.i_width = width;
  param.i_height = height;
  param.i_csp = X264_CSP_I420;  // 4:2:0; pictures may come as NV12 or I420
  param.i_bitdepth = 8;
  param.i_fps_num = static_cast<std::uint32_t>(std::max(1, framesPerSecond));
  param.i_fps_den = 1;
  param.b_vfr_input = 0;  // with it, x264 holds each picture back for the next one's time
  param.i_bframe = 0;
  param.rc.i_lookahead = 0;
  param.i_sync_lookahead = 0;
  param.rc.b_mb_tree = 0;
  param.i_scenecut_threshold = 0;
  param.i_keyint_max = X264_KEYINT_MAX_INFINITE;  // key frames are the caller's decision
  param.b_intra_refresh = 0;
  param.b_sliced_threads = 1;
  param.i_threads = cpusOfCallingThread();
  param.i_level_idc = 52;
  param.b_repeat_headers = 1;
  param.b_annexb = 0;
  param.b_aud = 0;
  param.i_nal_hrd = X264_NAL_HRD_NONE;
  param.rc.i_rc_method = X264_RC_ABR;
  applyBitRate(param, bitsPerSecond);
  param.i_log_level = X264_LOG_ERROR;
  if (profile == H264Profile::constrainedHigh) {
    param.b_cabac = 1;
    param.analyse.b_transform_8x8 = 1;
    return x264_param_apply_profile(&param, "high") == 0;
  }
  return x264_param_apply_profile(&param, "baseline") == 0;
}

Status createX264CompressionSession(const SessionInit& init, OutputCallback output,
                                    std::unique_ptr<CompressionSession>& session) {
  if (init.width <= 0 || init.height <= 0 || !output) return parameterError;
  session = std::make_unique<X264Session>(init, std::move(output));
  return statusOK;
}

}  // namespace hx::video
