#include "common/video/desktop_hevc_encoder.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "common/video/annex_b.h"
#include "common/video/desktop_hevc_encoder_options.h"

namespace hx {
namespace {

using video::Property;
using video::PropertyValue;

namespace Options = DesktopHEVCEncoderOptions;

constexpr std::uint32_t kLowestBitrateKbps = 100;
constexpr std::int64_t kLowestAverageBitRate = 100000;
// Pictures taking longer than this are traced even when they are not key frames.
constexpr std::int64_t kSlowEncodeMs = 31;

std::string describe(const std::optional<PropertyValue>& value) {
  if (!value) return "none";
  if (const auto* i = std::get_if<std::int64_t>(&*value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&*value)) return std::to_string(*d);
  if (const auto* b = std::get_if<bool>(&*value)) return *b ? "true" : "false";
  if (const auto* s = std::get_if<std::string>(&*value)) return *s;
  return "list";
}

}  // namespace

// What travels with one picture through the compression session.
struct DesktopHEVCEncoder::FrameContext {
  std::uint32_t timestamp = 0;
  std::int64_t captureNS = 0;
  std::int64_t startMS = 0;
  std::optional<DesktopCaptureMetadata> metadata;
};

DesktopHEVCEncoder::DesktopHEVCEncoder(std::shared_ptr<DesktopCodecFailureRelay> failures,
                                       Environment options, video::SessionFactory sessions,
                                       Clock clock)
    : failures_(std::move(failures)),
      options_(std::move(options)),
      sessions_(std::move(sessions)),
      clock_(std::move(clock)) {}

DesktopHEVCEncoder::~DesktopHEVCEncoder() { release(); }

std::int64_t DesktopHEVCEncoder::uptimeMs() const {
  return static_cast<std::int64_t>(uptimeSeconds(clock_()) * 1000);
}

void DesktopHEVCEncoder::setCallback(Callback callback) {
  std::lock_guard guard(lock_);
  callback_ = std::move(callback);
}

DesktopHEVCEncoder::State DesktopHEVCEncoder::state() const {
  std::lock_guard guard(lock_);
  return {width_,  height_,    frameRate_, bitrateKbps_,       keyframePeriodNS_,
          baseQP_, appliedQP_, hardware_,  session_ != nullptr};
}

// --- start, rates, release --------------------------------------------------------

int DesktopHEVCEncoder::startEncode(const VideoEncoderSettings& settings, int) {
  return configureSession(settings);
}

int DesktopHEVCEncoder::configureSession(const VideoEncoderSettings& settings) {
  releaseSession();
  failures_->claimOwner(encoderID_);
  rateWindow_ = DesktopHEVCRateWindow(Options::reservoirSeconds(options_));
  savedSettings_ = settings;

  std::lock_guard guard(lock_);
  width_ = static_cast<std::uint16_t>(settings.width);
  height_ = static_cast<std::uint16_t>(settings.height);
  frameRate_ = settings.maxFramerate == 0 ? 1 : static_cast<int>(settings.maxFramerate);
  const Seconds period = Options::keyframePeriod(options_);
  keyframePeriodNS_ = static_cast<std::int64_t>(period.count() * 1e9);
  lastKeyNS_.reset();
  pendingKeyframe_ = false;
  stillContent_.reset();
  bitrateKbps_ = settings.startBitrateKbps <= kLowestBitrateKbps ? kLowestBitrateKbps
                                                                 : settings.startBitrateKbps;
  const bool lowLatency = Options::lowLatency(options_, width_, height_);

  video::SessionInit init;
  init.codec = video::Codec::hevc;
  init.width = width_;
  init.height = height_;
  init.specification = {.requireHardwareAcceleratedVideoEncoder = true,
                        .enableLowLatencyRateControl = lowLatency};
  init.sourceFormat = PixelBuffer::Format::nv12;
  // The session calls back with this encoder as an unretained reference: the
  // release completes every picture before the session goes.
  const auto output = [this](const video::FrameReference& frame, video::Status status,
                             std::uint32_t flags, const video::EncodedSample* sample) {
    handleOutput(std::static_pointer_cast<FrameContext>(frame), status, flags, sample);
  };
  std::unique_ptr<video::CompressionSession> session;
  if (sessions_(init, output, session) != video::statusOK || !session) {
    failures_->reportFailure();
    return kVideoCodecError;
  }
  failures_->noteProperty("maxFrameDelay",
                          session->setProperty(Property::maxFrameDelayCount, std::int64_t{1}));
  const std::int64_t startBits =
      std::max<std::int64_t>(std::int64_t{settings.startBitrateKbps} * 1000, kLowestAverageBitRate);
  const video::Status configured = session->setProperties({
      {Property::realTime, true},
      {Property::allowFrameReordering, false},
      {Property::profileLevel, std::string(video::profileHEVCMainAutoLevel)},
      {Property::maxKeyFrameInterval, static_cast<std::int64_t>(frameRate_ * period.count())},
      {Property::maxKeyFrameIntervalDuration, period.count()},
      {Property::expectedFrameRate, std::int64_t{settings.maxFramerate}},
      {Property::averageBitRate, startBits},
  });
  failures_->noteProperty("configuration", configured);
  if (configured != video::statusOK || session->prepareToEncodeFrames() != video::statusOK) {
    session->invalidate();
    failures_->reportFailure();
    return kVideoCodecError;
  }

  if (const std::optional<int> floor = Options::minimumQP(options_)) {
    baseQP_ = *floor;
    appliedQP_ = *floor;
    const video::Status status =
        session->setProperty(Property::minAllowedFrameQP, std::int64_t{*floor});
    failures_->noteProperty("minimumQP", status);
    const auto effective = session->copyProperty(Property::minAllowedFrameQP);
    if (Options::trace(options_)) {
      std::fprintf(stderr, "HEVC minimum QP status=%d effective=%s\n", status,
                   describe(effective).c_str());
    }
  }

  const auto usingHardware = session->copyProperty(Property::usingHardwareAcceleratedVideoEncoder);
  if (usingHardware && std::holds_alternative<bool>(*usingHardware)) {
    hardware_ = std::get<bool>(*usingHardware);
    if (!hardware_) {
      // A session that cannot serve is not kept for the next frame to find.
      session->invalidate();
      failures_->reportFailure();
      return kVideoCodecError;
    }
  } else {
    hardware_ = true;
  }
  session_ = std::move(session);
  failures_->markReady(encoderID_);
  return kVideoCodecOK;
}

int DesktopHEVCEncoder::setRates(std::uint32_t bitrateKbps, std::uint32_t framerate) {
  std::unique_lock guard(lock_);
  frameRate_ = framerate == 0 ? 1 : static_cast<int>(framerate);
  bitrateKbps_ = bitrateKbps <= kLowestBitrateKbps ? kLowestBitrateKbps : bitrateKbps;
  if (!session_) return kVideoCodecError;
  video::CompressionSession& session = *session_;
  const std::uint32_t target = bitrateKbps_;
  guard.unlock();

  if (Options::traceRates(options_)) {
    std::fprintf(stderr, "HEVC rate target=%ukbps requested=%ukbps fps=%u\n", target, bitrateKbps,
                 framerate);
  }
  const video::Status average =
      session.setProperty(Property::averageBitRate, std::int64_t{target} * 1000);
  const auto statuses =
      rateWindow_.update(target, [&](const std::vector<double>& limits) -> std::int64_t {
        return session.setProperty(Property::dataRateLimits, limits);
      });
  for (const auto& [name, status] : statuses) failures_->noteProperty(name, status);
  failures_->noteProperty("averageBitrate", average);
  session.setProperty(Property::expectedFrameRate, std::int64_t{framerate});
  return average != video::statusOK ? kVideoCodecError : kVideoCodecOK;
}

int DesktopHEVCEncoder::release() {
  releaseSession();
  return kVideoCodecOK;
}

void DesktopHEVCEncoder::releaseSession() {
  std::unique_ptr<video::CompressionSession> session;
  {
    std::lock_guard guard(lock_);
    session = std::move(session_);
  }
  if (session) {
    // Every picture still inside comes out before the session goes.
    session->completeFrames();
    session->invalidate();
  }
  failures_->releaseOwner(encoderID_);
}

// --- frames -----------------------------------------------------------------------

int DesktopHEVCEncoder::encode(const DesktopVideoFrame& frame,
                               const std::vector<VideoFrameType>& frameTypes) {
  std::unique_lock guard(lock_);
  if (rateWindow_.requiresRebuild() && inFlight_ == 0 && savedSettings_) {
    // The data-rate limit could neither be set nor lifted: start over without it.
    const VideoEncoderSettings settings = *savedSettings_;
    guard.unlock();
    if (configureSession(settings) != kVideoCodecOK) return kVideoCodecError;
    guard.lock();
    rateWindow_.rebuiltWithoutLimit();
  }
  if (!session_ || !frame.buffer || !frame.buffer->pixelBuffer()) return kVideoCodecError;
  const bool keyRequested =
      std::find(frameTypes.begin(), frameTypes.end(), VideoFrameType::key) != frameTypes.end();
  if (inFlight_ != 0) {
    pendingKeyframe_ = pendingKeyframe_ || keyRequested;
    guard.unlock();
    failures_->noteSkipped();
    return kVideoCodecOK;
  }

  auto context = std::make_shared<FrameContext>();
  context->timestamp = frame.timeStamp;
  context->captureNS = frame.timeStampNs;
  context->startMS = uptimeMs();
  context->metadata = frame.buffer->captureMetadata();
  failures_->markReady(encoderID_);
  failures_->noteSubmitted(context->metadata);
  ++inFlight_;
  const Seconds duration(1.0 / frameRate_);
  const bool refresh = failures_->takeRefresh();
  const bool key = keyRequested || refresh || pendingKeyframe_ || !lastKeyNS_ ||
                   frame.timeStampNs - *lastKeyNS_ >= keyframePeriodNS_;
  pendingKeyframe_ = false;
  const bool keyBudget = Options::keyframeBudget(options_);
  const int qp =
      failures_->qpFloor(baseQP_, bitrateKbps_, !lastKeyNS_, key, context->metadata, keyBudget);
  const int previousQP = std::exchange(appliedQP_, qp);
  if (key) lastKeyNS_ = frame.timeStampNs;
  // A refinement is asked for to encode the content again, finer.
  const bool unchanged = stillContent_.follows(context->metadata) && !context->metadata->refinement;
  video::CompressionSession& session = *session_;
  guard.unlock();

  if (qp != previousQP) {
    failures_->noteProperty("minimumQP",
                            session.setProperty(Property::minAllowedFrameQP, std::int64_t{qp}));
  }
  const video::Status status =
      session.encodeFrame(frame.buffer->pixelBuffer(), frame.timeStampNs, duration,
                          {.forceKeyFrame = key, .unchanged = unchanged}, context);
  if (status == video::statusOK) return kVideoCodecOK;
  if (status == video::encoderMalfunction) failures_->reportFailure();
  {
    std::lock_guard again(lock_);
    inFlight_ = std::max(0, inFlight_ - 1);
    stillContent_.reset();
  }
  failures_->noteNotDelivered(encoderID_);
  return kVideoCodecError;
}

void DesktopHEVCEncoder::handleOutput(const std::shared_ptr<FrameContext>& context,
                                      video::Status status, std::uint32_t infoFlags,
                                      const video::EncodedSample* sample) {
  if (!context) return;
  Callback callback;
  {
    std::lock_guard guard(lock_);
    inFlight_ = std::max(0, inFlight_ - 1);
    callback = callback_;
  }
  bool delivered = false;
  // Whatever path this takes, a picture that delivers nothing frees the owner's busy mark.
  struct Finish {
    DesktopHEVCEncoder& encoder;
    const bool& delivered;
    ~Finish() {
      if (!delivered) encoder.failures_->noteNotDelivered(encoder.encoderID_);
    }
  } finish{*this, delivered};

  if (status != video::statusOK) {
    if (status == video::encoderMalfunction) failures_->reportFailure();
    return;
  }
  if (sample == nullptr || (infoFlags & video::infoFrameDropped) != 0 || sample->data.empty() ||
      sample->format == nullptr) {
    return;
  }
  const bool key = !sample->notSync.value_or(false);
  EncodedImage image;
  if (key) {
    // VPS, SPS and PPS in front of the key frame.
    if (sample->format->parameterSets.size() < 3) return;
    for (std::size_t i = 0; i < 3; ++i) {
      const Bytes& set = sample->format->parameterSets[i];
      image.buffer.insert(image.buffer.end(), {0, 0, 0, 1});
      image.buffer.insert(image.buffer.end(), set.begin(), set.end());
    }
  }
  if (!appendAnnexB(sample->data, image.buffer)) return;
  image.encodedWidth = sample->format->width;
  image.encodedHeight = sample->format->height;
  image.timeStamp = context->timestamp;
  image.captureTimeMs = context->captureNS / 1000000;
  image.encodeStartMs = context->startMS;
  image.encodeFinishMs = uptimeMs();
  image.frameType = key ? VideoFrameType::key : VideoFrameType::delta;
  image.rotation = 0;
  image.contentType = VideoContentType::screenshare;

  const std::int64_t encodeMs = image.encodeFinishMs - image.encodeStartMs;
  if (Options::trace(options_) && (key || encodeMs >= kSlowEncodeMs)) {
    std::fprintf(stderr, "HEVC frame key=%s bytes=%zu encodeMS=%lld at=%lld rtp=%u\n",
                 key ? "true" : "false", image.buffer.size(), static_cast<long long>(encodeMs),
                 static_cast<long long>(image.encodeFinishMs), image.timeStamp);
  }
  failures_->noteEncoded(encoderID_, static_cast<std::int64_t>(image.buffer.size()),
                         static_cast<double>(encodeMs), key, context->metadata);
  delivered = true;
  if (callback) callback(image);
}

}  // namespace hx
