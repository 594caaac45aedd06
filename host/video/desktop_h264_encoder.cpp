#include "host/video/desktop_h264_encoder.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "host/video/annex_b.h"

namespace hx {
namespace {

using video::Property;

constexpr std::uint32_t kLowestH264BitrateKbps = 100;
constexpr std::uint32_t kDefaultH264Framerate = 30;

// The compression session's profile for an entry's "profile-level-id"
// (hexadecimal, so either letter case).
std::optional<std::string> profileOf(const webrtc::VideoCodec& codec) {
  const auto entry = codec.parameters.find("profile-level-id");
  if (entry == codec.parameters.end()) return std::nullopt;
  std::string id = entry->second;
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (id == "640c34") return std::string(video::profileH264ConstrainedHigh52);
  if (id == "42e034") return std::string(video::profileH264ConstrainedBaseline52);
  return std::nullopt;
}

std::int64_t bitsPerSecondOf(std::uint32_t kbps) {
  return std::int64_t{std::max(kbps, kLowestH264BitrateKbps)} * 1000;
}

}  // namespace

// What travels with one picture through the compression session.
struct DesktopH264Encoder::FrameContext {
  std::uint32_t timestamp = 0;
  std::int64_t captureNS = 0;
  std::int64_t startMS = 0;
};

DesktopH264Encoder::DesktopH264Encoder(webrtc::VideoCodec codec,
                                       std::shared_ptr<DesktopCodecFailureRelay> refreshes,
                                       video::SessionFactory sessions, Clock clock)
    : codec_(std::move(codec)),
      refreshes_(std::move(refreshes)),
      sessions_(std::move(sessions)),
      clock_(std::move(clock)) {}

DesktopH264Encoder::~DesktopH264Encoder() { release(); }

std::int64_t DesktopH264Encoder::uptimeMs() const {
  return static_cast<std::int64_t>(uptimeSeconds(clock_()) * 1000);
}

void DesktopH264Encoder::setCallback(Callback callback) {
  std::lock_guard guard(callbackLock_);
  callback_ = std::move(callback);
}

int DesktopH264Encoder::startEncode(const VideoEncoderSettings& settings, int) {
  release();
  const std::optional<std::string> profile = profileOf(codec_);
  if (!profile || settings.width <= 0 || settings.height <= 0) return kVideoCodecError;
  frameRate_ = static_cast<int>(settings.maxFramerate == 0 ? kDefaultH264Framerate
                                                           : settings.maxFramerate);

  video::SessionInit init;
  init.codec = video::Codec::h264;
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
  const video::Status configured = session->setProperties({
      {Property::realTime, true},
      {Property::allowFrameReordering, false},
      {Property::profileLevel, *profile},
      {Property::expectedFrameRate, std::int64_t{frameRate_}},
      {Property::averageBitRate, bitsPerSecondOf(settings.startBitrateKbps)},
  });
  if (configured != video::statusOK || session->prepareToEncodeFrames() != video::statusOK) {
    session->invalidate();
    return kVideoCodecError;
  }
  session_ = std::move(session);
  return kVideoCodecOK;
}

int DesktopH264Encoder::setRates(std::uint32_t bitrateKbps, std::uint32_t framerate) {
  if (!session_) return kVideoCodecError;
  frameRate_ = static_cast<int>(framerate == 0 ? 1 : framerate);
  const video::Status status = session_->setProperties({
      {Property::averageBitRate, bitsPerSecondOf(bitrateKbps)},
      {Property::expectedFrameRate, std::int64_t{frameRate_}},
  });
  return status == video::statusOK ? kVideoCodecOK : kVideoCodecError;
}

int DesktopH264Encoder::release() {
  if (session_) {
    session_->completeFrames();
    session_->invalidate();
    session_.reset();
  }
  return kVideoCodecOK;
}

int DesktopH264Encoder::encode(const DesktopVideoFrame& frame,
                               const std::vector<VideoFrameType>& frameTypes) {
  if (!session_ || !frame.buffer || !frame.buffer->pixelBuffer()) return kVideoCodecError;
  const bool asked =
      std::find(frameTypes.begin(), frameTypes.end(), VideoFrameType::key) != frameTypes.end();
  // Taken on every picture, so a refresh asked for during a key frame does
  // not linger to the next one.
  const bool refresh = refreshes_ && refreshes_->takeRefresh();
  const bool key = asked || refresh;
  auto context = std::make_shared<FrameContext>();
  context->timestamp = frame.timeStamp;
  context->captureNS = frame.timeStampNs;
  context->startMS = uptimeMs();
  const video::Status status =
      session_->encodeFrame(frame.buffer->pixelBuffer(), frame.timeStampNs,
                            Seconds(1.0 / frameRate_), {.forceKeyFrame = key}, context);
  return status == video::statusOK ? kVideoCodecOK : kVideoCodecError;
}

void DesktopH264Encoder::handleOutput(const FrameContext& context, video::Status status,
                                      std::uint32_t infoFlags,
                                      const video::EncodedSample* sample) {
  if (status != video::statusOK || sample == nullptr ||
      (infoFlags & video::infoFrameDropped) != 0 || sample->format == nullptr) {
    return;
  }
  const bool key = !sample->notSync.value_or(false);
  EncodedImage image;
  if (key) {
    // SPS and PPS in front of the IDR, so a viewer can start here.
    if (sample->format->parameterSets.size() < 2) return;
    for (const Bytes& set : sample->format->parameterSets) {
      image.buffer.insert(image.buffer.end(), {0, 0, 0, 1});
      image.buffer.insert(image.buffer.end(), set.begin(), set.end());
    }
  }
  if (!appendAnnexB(sample->data, image.buffer)) return;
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
