// The H.264 compression session over libx264. x264 stays in this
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
// are; BGRA and pictures of another size are brought to the session's size
// by PlanarPictures.
//
// A picture known to be unchanged, once x264 encoded the content on show
// again (which refines it), is not encoded at all: a repeat of the picture
// before (h264_repeat_pictures.h) goes out instead.
//
// Threads: x264 encodes pictures up to 2560x1600 on the calling thread
// alone (see sliceThreadsFor). Larger ones get slice threads, started in
// x264_encoder_open; they keep the CPU set of the thread that opened the
// encoder (x265's pool, by contrast, moves itself onto the whole NUMA
// node), so nothing is confined.

#include "platform/video/x264_compression_session.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/big_endian.h"
#include "platform/video/encoder_threads.h"
#include "platform/video/h264_repeat_pictures.h"
#include "platform/video/session_support.h"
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

class X264Session final : public PropertySession {
 public:
  X264Session(const SessionInit& init, OutputCallback output)
      : init_(init), output_(std::move(output)), pictures_(init.width, init.height) {
    format_.width = init.width;
    format_.height = init.height;
  }
  ~X264Session() override { invalidate(); }

  std::optional<PropertyValue> copy(Property property) const override {
    if (property == Property::profileLevel) {
      return std::string(profile_ == H264Profile::constrainedHigh
                             ? profileH264ConstrainedHigh52
                             : profileH264ConstrainedBaseline52);
    }
    return properties_.copy(property);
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
    if (properties_.rateChanged) reconfigureRate();

    const Seconds at = std::chrono::duration_cast<Seconds>(nanoseconds(presentationTimeNs));
    const bool key = properties_.keyFrames.due(properties.forceKeyFrame || keyAfterLoss_, at);
    if (!key && properties.unchanged && refined_ && repeats_ && repeats_->ready()) {
      sample_.clear();
      appendLengthPrefixed(sample_, repeats_->repeat());
      properties_.keyFrames.encoded(false, at);
      guard.unlock();
      EncodedSample sample;
      sample.data = sample_;
      sample.notSync = true;
      sample.format = &format_;
      output_(frame, statusOK, 0, &sample);
      return statusOK;
    }
    refined_ = properties.unchanged && !key;

    x264_picture_t input;
    x264_picture_init(&input);
    PlanarPicture planes;
    if (!pictures_.prepare(*picture, planes)) return parameterError;
    pointAt(planes, input.img);
    input.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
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

  Status apply(Property property, const PropertyValue& value) override {
    if (invalid_) return invalidSession;
    if (property != Property::profileLevel) return properties_.apply(property, value);
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr) return parameterError;
    const std::optional<H264Profile> profile = profileNamed(*text);
    // The profile is written into the stream's SPS when x264 opens.
    if (!profile || (encoder_ && *profile != profile_)) return propertyNotSupported;
    profile_ = *profile;
    return statusOK;
  }

  int currentFrameRate() const {
    return properties_.expectedFrameRate > 0 ? static_cast<int>(properties_.expectedFrameRate)
                                             : openFrameRate_;
  }

  // x264 spends bit rate / its own frame rate on every picture.
  std::int64_t rateForX264() const {
    return static_cast<std::int64_t>(std::llround(static_cast<double>(properties_.bitRate) *
                                                  openFrameRate_ / currentFrameRate()));
  }

  Status open() {
    if (invalid_) return invalidSession;
    if (encoder_) return statusOK;
    openFrameRate_ =
        properties_.expectedFrameRate > 0 ? static_cast<int>(properties_.expectedFrameRate) : 60;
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
    properties_.rateChanged = false;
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
    properties_.rateChanged = false;
    x264_param_t param;
    x264_encoder_parameters(encoder_.get(), &param);
    applyBitRate(param, rateForX264());
    // A refusal keeps the rate x264 had; the next change tries again.
    x264_encoder_reconfig(encoder_.get(), &param);
  }

  // Points x264's image at a picture's planes.
  static void pointAt(const PlanarPicture& planes, x264_image_t& image) {
    image.i_csp = planes.nv12 ? X264_CSP_NV12 : X264_CSP_I420;
    image.i_plane = planes.nv12 ? 2 : 3;
    for (int i = 0; i < image.i_plane; ++i) {
      image.plane[i] = const_cast<std::uint8_t*>(planes.plane[i]);
      image.i_stride[i] = planes.stride[i];
    }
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

    const bool key = output.b_keyframe != 0;
    std::vector<ByteView> slices;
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
          slices.push_back(unit);
      }
    }
    if (key) {
      keyAfterLoss_ = false;
      repeats_ = H264RepeatPictures::forStream(format_.parameterSets[0], format_.parameterSets[1]);
    }
    sample_.clear();
    for (const ByteView unit : slices) {
      if (!appendAfterRepeats(repeats_, unit, sample_)) {
        // It would decode against the wrong reference: dropped.
        keyAfterLoss_ = true;
        sample_.clear();
        break;
      }
    }
    std::unique_lock guard(mutex_);
    // x264 hands pictures back in the order they went in.
    Waiting picture;
    while (!waiting_.empty() && waiting_.front().pts <= output.i_pts) {
      picture = std::move(waiting_.front());
      waiting_.pop_front();
    }
    properties_.keyFrames.encoded(key, picture.at);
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
  bool invalid_ = false;
  H264Profile profile_ = H264Profile::constrainedHigh;
  SessionProperties properties_;
  int openFrameRate_ = 60;
  std::unique_ptr<x264_t, X264EncoderClose> encoder_;
  FormatDescription format_;
  std::int64_t pictureCount_ = 0;
  // Absent when the stream cannot take repeats.
  std::optional<H264RepeatPictures> repeats_;
  // The last picture was unchanged and x264 encoded it.
  bool refined_ = false;
  bool keyAfterLoss_ = false;
  std::deque<Waiting> waiting_;
  PlanarPictures pictures_;
  Bytes sample_;
};

// x264's slice threads share the row-level rate control's predictions as
// they go, so what they send depends on how the threads interleave: at
// 960x540 and 1 Mbit/s two threads sent 478 to 628 kbit/s from one run to
// the next (the fewer CPUs and the busier the machine, the less), one thread
// 721 kbit/s every time. One thread keeps a picture well inside a frame
// interval up to 2560x1600 (ultrafast: 10 ms at 1080p, 13 ms at 1440p on a
// busy core, where slice threads gained nothing); a 4K picture needs them
// (34 ms on one thread, 23 ms on four).
int sliceThreadsFor(int width, int height) {
  constexpr std::int64_t kLargestOnOneThread = std::int64_t{2560} * 1600;
  return std::int64_t{width} * height > kLargestOnOneThread ? cpusOfCallingThread() : 1;
}

}  // namespace

void applyBitRate(x264_param_t& param, std::int64_t bitsPerSecond) {
  const int kbps = kilobitsPerSecond(bitsPerSecond);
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
  // One reference frame: what a repeat needs (h264_repeat_pictures.h).
  param.i_frame_reference = 1;
  param.rc.i_lookahead = 0;
  param.i_sync_lookahead = 0;
  param.rc.b_mb_tree = 0;
  param.i_scenecut_threshold = 0;
  param.i_keyint_max = X264_KEYINT_MAX_INFINITE;  // key frames are the caller's decision
  param.b_intra_refresh = 0;
  param.b_sliced_threads = 1;
  param.i_threads = sliceThreadsFor(width, height);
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
  return makeSession<X264Session>(init, std::move(output), session);
}

}  // namespace hx::video
