#include "common/video/desktop_session_video_encoder.h"

#include <algorithm>
#include <utility>

namespace hx {
namespace {

using video::Property;

constexpr std::uint32_t kLowestSessionBitrateKbps = 100;
constexpr std::uint32_t kDefaultSessionFramerate = 30;

std::int64_t sessionBitsPerSecond(std::uint32_t kbps) {
  return std::int64_t{std::max(kbps, kLowestSessionBitrateKbps)} * 1000;
}

}  // namespace

// What travels with one picture through the compression session.
struct DesktopSessionVideoEncoder::FrameContext {
  std::uint32_t timestamp = 0;
  std::int64_t captureNS = 0;
  std::int64_t startMS = 0;
};

DesktopSessionVideoEncoder::DesktopSessionVideoEncoder(
    webrtc::VideoCodec codec, std::shared_ptr<DesktopCodecFailureRelay> refreshes,
    video::SessionFactory sessions, Clock clock)
    : codec_(std::move(codec)),
      refreshes_(std::move(refreshes)),
      sessions_(std::move(sessions)),
      clock_(std::move(clock)) {}

// Each codec's encoder releases from its own destructor too, while the
// session's last pictures can still reach its writeImage.
DesktopSessionVideoEncoder::~DesktopSessionVideoEncoder() { release(); }

std::int64_t DesktopSessionVideoEncoder::uptimeMs() const {
  return static_cast<std::int64_t>(uptimeSeconds(clock_()) * 1000);
}

void DesktopSessionVideoEncoder::setCallback(Callback callback) {
  std::lock_guard guard(callbackLock_);
  callback_ = std::move(callback);
}

int DesktopSessionVideoEncoder::startEncode(const VideoEncoderSettings& settings, int) {
  release();
  std::optional<SessionOpening> opening = sessionOpening();
  if (!opening || settings.width <= 0 || settings.height <= 0) return kVideoCodecError;
  frameRate_ = static_cast<int>(settings.maxFramerate == 0 ? kDefaultSessionFramerate
                                                           : settings.maxFramerate);

  video::SessionInit init;
  init.codec = opening->codec;
  init.width = settings.width;
  init.height = settings.height;
  init.sourceFormat = PixelBuffer::Format::nv12;
  // Every picture comes back within encodeFrame, whose caller holds its
  // context alive; the session goes before this encoder does.
  const auto output = [this](const video::FrameReference& frame, video::Status status,
                             std::uint32_t flags, const video::EncodedSample* sample) {
    if (frame) handleOutput(*std::static_pointer_cast<FrameContext>(frame), status, flags, sample);
  };
  std::unique_ptr<video::CompressionSession> session;
  if (sessions_(init, output, session) != video::statusOK || !session) return kVideoCodecError;
  std::vector<std::pair<Property, video::PropertyValue>> properties = {
      {Property::realTime, true},
      {Property::allowFrameReordering, false},
  };
  for (auto& property : opening->properties) properties.push_back(std::move(property));
  properties.push_back({Property::expectedFrameRate, std::int64_t{frameRate_}});
  properties.push_back({Property::averageBitRate, sessionBitsPerSecond(settings.startBitrateKbps)});
  if (session->setProperties(properties) != video::statusOK ||
      session->prepareToEncodeFrames() != video::statusOK) {
    session->invalidate();
    return kVideoCodecError;
  }
  session_ = std::move(session);
  stillContent_.reset();
  return kVideoCodecOK;
}

int DesktopSessionVideoEncoder::setRates(std::uint32_t bitrateKbps, std::uint32_t framerate) {
  if (!session_) return kVideoCodecError;
  frameRate_ = static_cast<int>(framerate == 0 ? 1 : framerate);
  const video::Status status = session_->setProperties({
      {Property::averageBitRate, sessionBitsPerSecond(bitrateKbps)},
      {Property::expectedFrameRate, std::int64_t{frameRate_}},
  });
  return status == video::statusOK ? kVideoCodecOK : kVideoCodecError;
}

int DesktopSessionVideoEncoder::release() {
  if (session_) {
    session_->completeFrames();
    session_->invalidate();
    session_.reset();
  }
  return kVideoCodecOK;
}

int DesktopSessionVideoEncoder::encode(const DesktopVideoFrame& frame,
                                       const std::vector<VideoFrameType>& frameTypes) {
  if (!session_ || !frame.buffer || !frame.buffer->pixelBuffer()) return kVideoCodecError;
  const bool asked =
      std::find(frameTypes.begin(), frameTypes.end(), VideoFrameType::key) != frameTypes.end();
  // Taken on every picture, so a refresh asked for during a key frame does
  // not linger to the next one.
  const bool refresh = refreshes_ && refreshes_->takeRefresh();
  auto context = std::make_shared<FrameContext>();
  context->timestamp = frame.timeStamp;
  context->captureNS = frame.timeStampNs;
  context->startMS = uptimeMs();
  const bool unchanged = stillContent_.follows(frame.buffer->captureMetadata());
  const video::Status status = session_->encodeFrame(
      frame.buffer->pixelBuffer(), frame.timeStampNs, Seconds(1.0 / frameRate_),
      {.forceKeyFrame = asked || refresh, .unchanged = unchanged}, context);
  if (status == video::statusOK) return kVideoCodecOK;
  stillContent_.reset();
  return kVideoCodecError;
}

void DesktopSessionVideoEncoder::handleOutput(const FrameContext& context, video::Status status,
                                              std::uint32_t infoFlags,
                                              const video::EncodedSample* sample) {
  if (status != video::statusOK || sample == nullptr ||
      (infoFlags & video::infoFrameDropped) != 0 || sample->format == nullptr) {
    return;
  }
  const bool key = !sample->notSync.value_or(false);
  EncodedImage image;
  if (!writeImage(*sample, key, image.buffer)) return;
  image.encodedWidth = sample->format->width;
  image.encodedHeight = sample->format->height;
  image.timeStamp = context.timestamp;
  image.captureTimeMs = context.captureNS / 1000000;
  image.encodeStartMs = context.startMS;
  image.encodeFinishMs = uptimeMs();
  image.frameType = key ? VideoFrameType::key : VideoFrameType::delta;
  image.rotation = 0;
  image.contentType = VideoContentType::screenshare;
  Callback callback;
  {
    std::lock_guard guard(callbackLock_);
    callback = callback_;
  }
  if (callback) callback(image);
}

}  // namespace hx
