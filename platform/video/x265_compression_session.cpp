// The HEVC compression session over libx265. x265 and libyuv stay in this file
// (and x265_settings.h, which shows the benchmark how x265 is opened).
//
// x265 is opened for real-time screen content: no B-frames, no look-ahead,
// one frame thread (so each picture's output comes back from the call that
// submitted it), no scene-cut detection, no adaptive quantisation (every
// block of a picture gets the picture's QP, so a floor holds for all of
// them), length-prefixed NAL units, parameter sets only in the format
// description.
//
// x265 3.5 applies its rate-control settings only when the encoder is opened:
// x265_encoder_reconfig accepts a new bit rate, VBV, CRF or minimum QP with
// status 0 and goes on as before (measured). What does take effect per
// picture is the picture's own QP (x265_picture::forceqp) and its type. So
// the session keeps its own rate control (PictureRateControl) and gives
// every picture its QP; key frames are the session's decision too.
//
// A picture known to be unchanged, once its content went out at the quality
// the rate control would give it now, is not encoded at all: a repeat of
// the picture before (hevc_repeat_pictures.h) goes out instead.

#include "platform/video/x265_compression_session.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <x265.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "core/base/big_endian.h"
#include "platform/video/compression_session.h"
#include "platform/video/encoder_threads.h"
#include "platform/video/hevc_repeat_pictures.h"
#include "platform/video/picture_rate_control.h"
#include "platform/video/session_support.h"
#include "platform/video/x265_settings.h"

namespace hx::video {
namespace {

constexpr int kNalVps = 32;
constexpr int kNalSps = 33;
constexpr int kNalPps = 34;
constexpr int kNalAccessUnitDelimiter = 35;
// Activity is sampled on every fourth pixel of every fourth row.
constexpr int kActivityStep = 4;
constexpr double kActivityScale = kActivityStep * kActivityStep;
// Above every QP: no content went out yet.
constexpr int kNoContentQP = 52;

int nalTypeOf(const x265_nal& nal) { return static_cast<int>(nal.type); }

struct ParamFree {
  void operator()(x265_param* p) const { x265_param_free(p); }
};
struct EncoderClose {
  void operator()(x265_encoder* e) const { x265_encoder_close(e); }
};

// An I420 picture x265 reads: planes of the caller's buffer where its layout
// already fits, of the session's scratch memory otherwise.
struct Planes {
  const std::uint8_t* data[3] = {};
  int stride[3] = {};
};

class X265Session final : public PropertySession {
 public:
  X265Session(const SessionInit& init, OutputCallback output)
      : init_(init), output_(std::move(output)) {
    rate_.setLowLatency(init.specification.enableLowLatencyRateControl);
    format_.width = init.width;
    format_.height = init.height;
  }
  ~X265Session() override { invalidate(); }

  std::optional<PropertyValue> copy(Property property) const override {
    switch (property) {
      case Property::profileLevel:
        return std::string(profileHEVCMainAutoLevel);
      case Property::averageBitRate:
        return rate_.averageBitRate();
      case Property::minAllowedFrameQP:
        if (!rate_.minimumQP()) return std::nullopt;
        return static_cast<std::int64_t>(*rate_.minimumQP());
      case Property::dataRateLimits:
        return dataRateLimits_;
      case Property::usingHardwareAcceleratedVideoEncoder:
        // x265 is the host's encoder of record for HEVC.
        return true;
      default:
        return properties_.copy(property);
    }
  }

  Status prepareToEncodeFrames() override {
    std::lock_guard encoding(encodeMutex_);
    std::lock_guard guard(mutex_);
    return open();
  }

  Status encodeFrame(std::shared_ptr<const PixelBuffer> picture, std::int64_t presentationTimeNs,
                     Seconds duration, const FrameProperties& properties,
                     FrameReference frame) override {
    std::lock_guard encoding(encodeMutex_);
    std::unique_lock guard(mutex_);
    if (invalid_) return invalidSession;
    if (!picture || picture->width() <= 0 || picture->height() <= 0) return parameterError;
    if (const Status status = open(); status != statusOK) return status;

    const Seconds at = std::chrono::duration_cast<Seconds>(nanoseconds(presentationTimeNs));
    const bool key = properties_.keyFrames.due(properties.forceKeyFrame || keyAfterLoss_, at);
    const std::int64_t pixels = std::int64_t{init_.width} * init_.height;
    const int unchangedQP = rate_.choose(false, 0, pixels, duration, at);
    if (!key && properties.unchanged && repeats_ && repeats_->ready() &&
        contentQP_ <= unchangedQP) {
      sample_.clear();
      appendLengthPrefixed(sample_, repeats_->repeat());
      // Counted as the encode of an unchanged picture was: the rate saved
      // goes to the next change.
      rate_.encoded(false, unchangedQP, 0, pixels, sample_.size(), duration, at);
      properties_.keyFrames.encoded(false, at);
      return emit(guard, frame, false);
    }

    Planes planes;
    if (!convert(*picture, planes)) return parameterError;
    const double activity = activityOf(planes, key);
    const int qp = rate_.choose(key, activity, pixels, duration, at);

    x265_picture input;
    x265_picture_init(param_.get(), &input);
    for (int i = 0; i < 3; ++i) {
      input.planes[i] = const_cast<std::uint8_t*>(planes.data[i]);
      input.stride[i] = planes.stride[i];
    }
    input.bitDepth = 8;
    input.colorSpace = X265_CSP_I420;
    input.pts = pictureCount_++;
    input.sliceType = key ? X265_TYPE_IDR : X265_TYPE_P;
    input.forceqp = qp + 1;  // 0 lets x265 choose
    x265_picture output;
    x265_picture_init(param_.get(), &output);
    x265_nal* nals = nullptr;
    std::uint32_t nalCount = 0;
    const int produced = x265_encoder_encode(encoder_.get(), &nals, &nalCount, &input, &output);
    if (produced < 0) return encoderMalfunction;
    if (confinement_) {
      confinement_->confine();
      confinement_.reset();
    }
    if (produced == 0) {
      guard.unlock();
      output_(frame, statusOK, infoFrameDropped, nullptr);
      return statusOK;
    }

    sample_.clear();
    for (std::uint32_t i = 0; i < nalCount; ++i) {
      const int type = nalTypeOf(nals[i]);
      if (type == kNalVps || type == kNalSps || type == kNalPps || type == kNalAccessUnitDelimiter)
        continue;
      if (!appendAfterRepeats(repeats_, payloadOf(nals[i]), sample_)) {
        // It would decode against the wrong reference: dropped, and the
        // next picture is a key frame.
        keyAfterLoss_ = true;
        guard.unlock();
        output_(frame, statusOK, infoFrameDropped, nullptr);
        return statusOK;
      }
    }
    const bool encodedKey = IS_X265_TYPE_I(output.sliceType);
    if (encodedKey) keyAfterLoss_ = false;
    contentQP_ = encodedKey || !properties.unchanged ? qp : std::min(contentQP_, qp);
    rate_.encoded(encodedKey, qp, activity, pixels, sample_.size(), duration, at);
    properties_.keyFrames.encoded(encodedKey, at);
    return emit(guard, frame, encodedKey);
  }

  Status completeFrames() override {
    // Every picture's output came back from the call that submitted it.
    std::lock_guard encoding(encodeMutex_);
    return invalid_ ? invalidSession : statusOK;
  }

  void invalidate() override {
    std::lock_guard encoding(encodeMutex_);
    std::lock_guard guard(mutex_);
    invalid_ = true;
    encoder_.reset();
    param_.reset();
  }

 private:
  Status apply(Property property, const PropertyValue& value) override {
    if (invalid_) return invalidSession;
    switch (property) {
      case Property::profileLevel: {
        const auto* text = std::get_if<std::string>(&value);
        if (text == nullptr) return parameterError;
        return *text == profileHEVCMainAutoLevel ? statusOK : propertyNotSupported;
      }
      case Property::averageBitRate: {
        const auto* bits = propertyInteger(value);
        if (bits == nullptr || *bits <= 0) return parameterError;
        rate_.setAverageBitRate(*bits);
        return statusOK;
      }
      case Property::minAllowedFrameQP: {
        const auto* qp = propertyInteger(value);
        if (qp == nullptr || *qp < 0 || *qp > 51) return parameterError;
        rate_.setMinimumQP(static_cast<int>(*qp));
        return statusOK;
      }
      case Property::dataRateLimits: {
        const auto* list = std::get_if<std::vector<double>>(&value);
        if (list == nullptr || list->size() % 2 != 0) return parameterError;
        std::vector<PictureRateControl::Window> windows;
        for (std::size_t i = 0; i < list->size(); i += 2) {
          if (!((*list)[i] > 0) || !((*list)[i + 1] > 0)) return parameterError;
          windows.push_back({(*list)[i], Seconds((*list)[i + 1])});
        }
        rate_.setWindows(std::move(windows));
        dataRateLimits_ = *list;
        return statusOK;
      }
      case Property::usingHardwareAcceleratedVideoEncoder:
        return propertyNotSupported;
      default:
        return properties_.apply(property, value);
    }
  }

  Status open() {
    if (invalid_) return invalidSession;
    if (encoder_) return statusOK;
    std::unique_ptr<x265_param, ParamFree> param(x265_param_alloc());
    const int framesPerSecond =
        properties_.expectedFrameRate > 0 ? static_cast<int>(properties_.expectedFrameRate) : 60;
    if (!param || !applyScreenContentSettings(*param, init_.width, init_.height, framesPerSecond)) {
      return encoderMalfunction;
    }
    auto confinement = std::make_unique<X265ThreadConfinement>();
    std::unique_ptr<x265_encoder, EncoderClose> encoder(x265_encoder_open(param.get()));
    if (!encoder) return encoderMalfunction;

    x265_nal* nals = nullptr;
    std::uint32_t nalCount = 0;
    if (x265_encoder_headers(encoder.get(), &nals, &nalCount) < 0) return encoderMalfunction;
    format_.parameterSets.clear();
    for (const int wanted : {kNalVps, kNalSps, kNalPps}) {
      for (std::uint32_t i = 0; i < nalCount; ++i) {
        if (nalTypeOf(nals[i]) != wanted || nals[i].sizeBytes <= 4) continue;
        format_.parameterSets.emplace_back(nals[i].payload + 4,
                                           nals[i].payload + nals[i].sizeBytes);
        break;
      }
    }
    if (format_.parameterSets.size() != 3) return encoderMalfunction;
    repeats_ = HevcRepeatPictures::forStream(format_.parameterSets[1], format_.parameterSets[2]);
    param_ = std::move(param);
    encoder_ = std::move(encoder);
    confinement_ = std::move(confinement);
    return statusOK;
  }

  // x265 writes each unit behind its 4-byte length when Annex-B is off.
  static ByteView payloadOf(const x265_nal& nal) {
    const ByteView unit(nal.payload, nal.sizeBytes);
    if (unit.size() >= 4 && readBigEndian<std::uint32_t>(unit.first(4)) == unit.size() - 4)
      return unit.subspan(4);
    return unit;
  }

  // Hands out the sample made under `guard`, which it releases.
  Status emit(std::unique_lock<std::mutex>& guard, const FrameReference& frame, bool key) {
    guard.unlock();
    EncodedSample sample;
    sample.data = sample_;
    if (!key) sample.notSync = true;
    sample.format = &format_;
    output_(frame, statusOK, 0, &sample);
    return statusOK;
  }

  // Brings the picture to I420 at the session's size.
  bool convert(const PixelBuffer& picture, Planes& planes) {
    const int width = picture.width();
    const int height = picture.height();
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    const bool sameSize = width == init_.width && height == init_.height;
    Planes source;
    switch (picture.format()) {
      case PixelBuffer::Format::i420:
        if (picture.planeCount() < 3) return false;
        for (int i = 0; i < 3; ++i) {
          source.data[i] = picture.plane(i).data();
          source.stride[i] = picture.stride(i);
        }
        break;
      case PixelBuffer::Format::nv12: {
        if (picture.planeCount() < 2) return false;
        // Luma is used in place; only chroma is split.
        converted_.resize(std::size_t(chromaWidth) * chromaHeight * 2);
        std::uint8_t* u = converted_.data();
        std::uint8_t* v = u + std::size_t(chromaWidth) * chromaHeight;
        libyuv::SplitUVPlane(picture.plane(1).data(), picture.stride(1), u, chromaWidth, v,
                             chromaWidth, chromaWidth, chromaHeight);
        source = {{picture.plane(0).data(), u, v}, {picture.stride(0), chromaWidth, chromaWidth}};
        break;
      }
      case PixelBuffer::Format::bgra: {
        if (picture.planeCount() < 1) return false;
        converted_.resize(std::size_t(width) * height +
                          std::size_t(chromaWidth) * chromaHeight * 2);
        std::uint8_t* y = converted_.data();
        std::uint8_t* u = y + std::size_t(width) * height;
        std::uint8_t* v = u + std::size_t(chromaWidth) * chromaHeight;
        if (libyuv::ARGBToI420(picture.plane(0).data(), picture.stride(0), y, width, u, chromaWidth,
                               v, chromaWidth, width, height) != 0) {
          return false;
        }
        source = {{y, u, v}, {width, chromaWidth, chromaWidth}};
        break;
      }
    }
    if (sameSize) {
      planes = source;
      return true;
    }
    // Pictures of another size are scaled to the session's.
    const int targetChromaWidth = (init_.width + 1) / 2;
    const int targetChromaHeight = (init_.height + 1) / 2;
    scaled_.resize(std::size_t(init_.width) * init_.height +
                   std::size_t(targetChromaWidth) * targetChromaHeight * 2);
    std::uint8_t* y = scaled_.data();
    std::uint8_t* u = y + std::size_t(init_.width) * init_.height;
    std::uint8_t* v = u + std::size_t(targetChromaWidth) * targetChromaHeight;
    if (libyuv::I420Scale(source.data[0], source.stride[0], source.data[1], source.stride[1],
                          source.data[2], source.stride[2], width, height, y, init_.width, u,
                          targetChromaWidth, v, targetChromaWidth, init_.width, init_.height,
                          libyuv::kFilterBox) != 0) {
      return false;
    }
    planes = {{y, u, v}, {init_.width, targetChromaWidth, targetChromaWidth}};
    return true;
  }

  // The picture's estimated coding cost: luma gradients for a key picture,
  // luma change against the previous picture otherwise.
  double activityOf(const Planes& planes, bool key) {
    const int width = init_.width;
    const int height = init_.height;
    const std::size_t samples = std::size_t((width + kActivityStep - 1) / kActivityStep) *
                                ((height + kActivityStep - 1) / kActivityStep);
    const bool compare = !key && previousLuma_.size() == samples;
    previousLuma_.resize(samples);
    std::uint64_t sum = 0;
    std::size_t i = 0;
    const int stride = planes.stride[0];
    for (int y = 0; y < height; y += kActivityStep) {
      const std::uint8_t* row = planes.data[0] + std::ptrdiff_t(y) * stride;
      const std::uint8_t* below = y + 1 < height ? row + stride : row;
      for (int x = 0; x < width; x += kActivityStep, ++i) {
        const int value = row[x];
        if (compare) {
          sum += static_cast<std::uint64_t>(std::abs(value - previousLuma_[i]));
        } else {
          const int right = x + 1 < width ? row[x + 1] : value;
          sum += static_cast<std::uint64_t>(std::abs(value - right) + std::abs(value - below[x]));
        }
        previousLuma_[i] = static_cast<std::uint8_t>(value);
      }
    }
    return static_cast<double>(sum) * kActivityScale;
  }

  const SessionInit init_;
  const OutputCallback output_;
  // Serialises encoding, completion and invalidation, output included.
  std::mutex encodeMutex_;
  bool invalid_ = false;
  // Its bit rate is rate_'s.
  SessionProperties properties_;
  std::vector<double> dataRateLimits_;
  PictureRateControl rate_;
  std::unique_ptr<x265_param, ParamFree> param_;
  std::unique_ptr<x265_encoder, EncoderClose> encoder_;
  // Until the first picture is out.
  std::unique_ptr<X265ThreadConfinement> confinement_;
  FormatDescription format_;
  std::int64_t pictureCount_ = 0;
  // Absent when the stream cannot take repeats.
  std::optional<HevcRepeatPictures> repeats_;
  // The lowest QP the content on show went out at since it last changed.
  int contentQP_ = kNoContentQP;
  bool keyAfterLoss_ = false;
  Bytes converted_;
  Bytes scaled_;
  Bytes previousLuma_;
  Bytes sample_;
};

std::set<int> threadsOfProcess() {
  std::set<int> threads;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    threads.insert(std::atoi(entry.path().filename().c_str()));
  }
  return threads;
}

}  // namespace

X265ThreadConfinement::X265ThreadConfinement() : before_(threadsOfProcess()) {
  CPU_ZERO(&cpus_);
  if (sched_getaffinity(0, sizeof cpus_, &cpus_) != 0) done_ = true;
}

void X265ThreadConfinement::confine() {
  if (std::exchange(done_, true)) return;
  for (const int thread : threadsOfProcess()) {
    // A thread that ended meanwhile is no concern.
    if (!before_.contains(thread)) sched_setaffinity(thread, sizeof cpus_, &cpus_);
  }
}

bool applyScreenContentSettings(x265_param& param, int width, int height, int framesPerSecond) {
  if (x265_param_default_preset(&param, "ultrafast", "zerolatency") != 0) return false;
  param.sourceWidth = width;
  param.sourceHeight = height;
  param.internalCsp = X265_CSP_I420;
  param.internalBitDepth = 8;
  param.fpsNum = static_cast<std::uint32_t>(framesPerSecond);
  param.fpsDenom = 1;
  param.bframes = 0;
  param.lookaheadDepth = 0;
  param.frameNumThreads = 1;
  param.scenecutThreshold = 0;
  param.keyframeMax = -1;  // key frames are the session's decision
  param.bOpenGOP = 0;
  param.bRepeatHeaders = 0;
  param.bAnnexB = 0;
  param.bEmitInfoSEI = 0;
  param.decodedPictureHashSEI = 0;
  param.bEnableAccessUnitDelimiters = 0;
  param.rc.rateControlMode = X265_RC_CQP;
  param.rc.qp = 30;
  param.rc.aqMode = X265_AQ_NONE;
  param.rc.cuTree = 0;
  param.logLevel = X265_LOG_ERROR;
  if (const int cpus = knownCpusOfCallingThread();
      cpus > 0 && x265_param_parse(&param, "pools", std::to_string(cpus).c_str()) != 0) {
    return false;
  }
  return x265_param_apply_profile(&param, "main") == 0;
}

Status createX265CompressionSession(const SessionInit& init, OutputCallback output,
                                    std::unique_ptr<CompressionSession>& session) {
  return makeSession<X265Session>(init, std::move(output), session);
}

}  // namespace hx::video

namespace hx::video {
namespace {

// A mid-grey picture for the availability probe.
class ProbePicture final : public PixelBuffer {
 public:
  static constexpr int kSide = 64;
  ProbePicture() : bytes_(kSide * kSide * 3 / 2, 128) {}
  Format format() const override { return Format::i420; }
  int width() const override { return kSide; }
  int height() const override { return kSide; }
  int planeCount() const override { return 3; }
  std::span<const std::uint8_t> plane(int index) const override {
    const std::size_t luma = kSide * kSide;
    const std::size_t chroma = luma / 4;
    if (index == 0) return {bytes_.data(), luma};
    return {bytes_.data() + luma + chroma * std::size_t(index - 1), chroma};
  }
  int stride(int index) const override { return index == 0 ? kSide : kSide / 2; }

 private:
  Bytes bytes_;
};

}  // namespace

bool hevcEncoderAvailable() {
  static const bool available = [] {
    bool produced = false;
    std::unique_ptr<CompressionSession> session;
    const SessionInit init{
        Codec::hevc, ProbePicture::kSide, ProbePicture::kSide, {}, PixelBuffer::Format::i420};
    const auto output = [&](const FrameReference&, Status status, std::uint32_t,
                            const EncodedSample* sample) {
      produced = status == statusOK && sample != nullptr && !sample->data.empty();
    };
    if (createCompressionSession(init, output, session) != statusOK) return false;
    return session->encodeFrame(std::make_shared<ProbePicture>(), 0, Seconds(1.0 / 30), {},
                                nullptr) == statusOK &&
           produced;
  }();
  return available;
}

}  // namespace hx::video
