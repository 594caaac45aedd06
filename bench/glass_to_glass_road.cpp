#include "bench/glass_to_glass_road.h"

#include <cmath>
#include <future>
#include <map>
#include <optional>

#include "common/video/desktop_h264_decoder.h"
#include "common/video/desktop_h264_encoder.h"
#include "common/video/desktop_hevc_decoder.h"
#include "common/video/desktop_native_video_decoder.h"
#include "common/video/desktop_native_video_encoder.h"
#include "common/video/desktop_video_codec_factories.h"
#include "common/video/desktop_video_feed.h"
#include "common/video/desktop_video_send_stream.h"
#include "core/protocol/video_quality.h"
#include "host/capture/screen_capture.h"
#include "platform/capture/nv12_conversion.h"
#include "platform/capture/x11_screen_capture.h"
#include "platform/runtime/loop_thread.h"
#include "platform/video/x265_settings.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/webrtc_peer_call.h"
#include "tests/support/xvfb_display.h"

namespace hx::bench {

using Rect = test::XDrawingClient::Rect;

namespace {

constexpr std::uint32_t kPalette[] = {0xd04040, 0x40a040, 0x4060d0, 0xe0c040, 0x9050c0, 0x40c0c0};

// The frame number as 16 blocks of 40 x 40 along the top edge, white for a
// set bit: coarse enough that compression cannot flip one.
constexpr int kStampBits = 16;
constexpr int kStampBlock = 40;

// When each frame reached a step of the road, keyed by its capture time in
// whole milliseconds (the unit the encoder hands on; frames are 33 ms apart).
class StepTimes {
 public:
  void mark(std::int64_t captureNs, double at) {
    std::lock_guard lock(mutex_);
    times_.emplace(captureNs / 1000000, at);
  }
  std::optional<double> at(std::int64_t captureNs) const {
    std::lock_guard lock(mutex_);
    const auto found = times_.find(captureNs / 1000000);
    if (found == times_.end()) return std::nullopt;
    return found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, double> times_;
};

// The engine's sender as the encoder sees it, noting when each access unit
// leaves the encoder and when the engine has taken it.
class TimedSender final : public webrtc::EncodedVideoSender {
 public:
  explicit TimedSender(std::shared_ptr<webrtc::EncodedVideoSender> inner) : inner_(std::move(inner)) {}

  StepTimes encoded;
  StepTimes queued;

  const std::string& trackId() const override { return inner_->trackId(); }
  std::optional<webrtc::VideoCodec> negotiatedCodec() const override { return inner_->negotiatedCodec(); }
  bool sendFrame(ByteView accessUnit, const webrtc::EncodedFrameInfo& info) override {
    encoded.mark(info.captureTimeNs, nowMs());
    const bool sent = inner_->sendFrame(accessUnit, info);
    queued.mark(info.captureTimeNs, nowMs());
    return sent;
  }
  webrtc::RtpParameters parameters() const override { return inner_->parameters(); }
  bool setParameters(const webrtc::RtpParameters& parameters) override { return inner_->setParameters(parameters); }
  webrtc::BitrateSettings bitrates() const override { return inner_->bitrates(); }
  void setCallbacks(Callbacks callbacks) override { inner_->setCallbacks(std::move(callbacks)); }

 private:
  std::shared_ptr<webrtc::EncodedVideoSender> inner_;
};

// Closes the send stream on the encode-feed queue and waits for that, so
// that no picture is still inside the encoder or the engine when the
// engines go (a busy machine can keep one there for tens of milliseconds).
void closeOnQueue(EventLoop& queue, std::shared_ptr<DesktopVideoSendStream> stream) {
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  queue.post([stream = std::move(stream), closed] {
    stream->close();
    closed->set_value();
  });
  done.wait_for(std::chrono::seconds(30));
}

}  // namespace

std::vector<std::pair<Rect, std::uint32_t>> scene(int index) {
  std::vector<std::pair<Rect, std::uint32_t>> fills;
  for (int bit = 0; bit < kStampBits; ++bit) {
    fills.push_back({{bit * kStampBlock, 0, kStampBlock, kStampBlock}, (index >> bit) & 1 ? 0xffffffu : 0x000000u});
  }
  // A window-sized panel sliding across a band...
  fills.push_back({{0, 120, kWidth, 360}, kBackground});
  fills.push_back({{(index * 16) % (kWidth - 480), 120, 480, 360}, kPalette[index % 6]});
  // ...and a striped area whose stripes shift every frame, like scrolling.
  for (int stripe = 0; stripe < kWidth / 80; ++stripe) {
    fills.push_back({{stripe * 80, 600, 80, 400}, kPalette[(stripe + index) % 6]});
  }
  return fills;
}

int readStamp(const PixelBuffer& picture) {
  const auto luma = picture.plane(0);
  int index = 0;
  for (int bit = 0; bit < kStampBits; ++bit) {
    int sum = 0;
    for (int y = 12; y < 28; ++y) {
      for (int x = 12; x < 28; ++x) sum += luma[static_cast<std::size_t>(y) * picture.stride(0) + bit * kStampBlock + x];
    }
    if (sum / 256 > 128) index |= 1 << bit;
  }
  return index;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(rank, values.size() - 1)];
}

double nowMs() { return toMilliseconds(MonotonicClock::now().time_since_epoch()); }

FrameDrawer::FrameDrawer(test::XDrawingClient& painter, int total)
    : FrameDrawer([&painter](int index) { painter.fillAll(painter.root(), scene(index)); }, total) {}

FrameDrawer::FrameDrawer(std::function<void(int index)> draw, int total) : drawnAt_(total, 0), shownAt_(total, 0) {
  thread_ = std::thread([this, draw = std::move(draw), total] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / kFps));
      drawnAt_[i] = nowMs();
      draw(i);
      shownAt_[i] = nowMs();
    }
    done_ = true;
  });
}

FrameDrawer::~FrameDrawer() {
  if (thread_.joinable()) thread_.join();
}

std::vector<double> FrameDrawer::finish() {
  if (thread_.joinable()) thread_.join();
  return drawnAt_;
}

Receiver::Receiver(EventLoop& loop, const webrtc::VideoCodec& codec)
    : relay_(DesktopCodecFailureRelay::create(loop, false)) {
  if (codec.name == "H265") {
    decoder_ = std::make_unique<DesktopHEVCDecoder>(relay_);
  } else if (codec.name == "H264") {
    decoder_ = std::make_unique<DesktopH264Decoder>(relay_);
  } else {
    decoder_ = std::make_unique<DesktopNativeVideoDecoder>(codec);
  }
  // Runs inside decode(), on the engine's thread.
  decoder_->setCallback([this](const DecodedVideoFrame& frame) {
    const double at = nowMs();
    const int stamp = readStamp(*frame.buffer);
    std::lock_guard lock(mutex_);
    arrivals_.push_back({stamp, receivedAt_, at});
  });
  decoder_->startDecode(1);
}

Receiver::~Receiver() = default;

void Receiver::take(const webrtc::ReceivedVideoFrame& frame) {
  {
    std::lock_guard lock(mutex_);
    receivedAt_ = nowMs();
  }
  EncodedImage image;
  image.buffer.assign(frame.accessUnit.begin(), frame.accessUnit.end());
  image.timeStamp = frame.rtpTimestamp;
  image.frameType = frame.keyFrame ? VideoFrameType::key : VideoFrameType::delta;
  decoder_->decode(image, false, 0);
}

std::vector<Arrival> Receiver::arrivals() {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

std::vector<double> glassToGlassTimes(const std::vector<Arrival>& arrivals, const std::vector<double>& drawnAt) {
  const int total = static_cast<int>(drawnAt.size());
  std::vector<bool> seen(drawnAt.size(), false);
  std::vector<double> times;
  for (const Arrival& arrival : arrivals) {
    const int stamp = arrival.stamp;
    if (stamp < kWarmupFrames || stamp >= total || seen[stamp]) continue;
    seen[stamp] = true;
    times.push_back(arrival.decodedAt - drawnAt[stamp]);
  }
  return times;
}

bool lastFrameDecoded(const std::vector<Arrival>& arrivals) {
  return !arrivals.empty() && arrivals.back().stamp == kWarmupFrames + kMeasuredFrames - 1;
}

std::shared_ptr<capture::CapturedImage> renderInMemory(int index) {
  std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(kWidth) * kHeight * 4);
  const auto paint = [&](const Rect& r, std::uint32_t colour) {
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x) {
        auto* p = &bgrx[(static_cast<std::size_t>(y) * kWidth + x) * 4];
        p[0] = colour & 0xff;
        p[1] = (colour >> 8) & 0xff;
        p[2] = (colour >> 16) & 0xff;
        p[3] = 0;
      }
    }
  };
  paint({0, 0, kWidth, kHeight}, kBackground);
  for (const auto& [rect, colour] : scene(index)) paint(rect, colour);
  auto image = std::make_shared<capture::CapturedImage>(kWidth, kHeight);
  std::vector<std::uint8_t> scratch;
  capture::convertToNv12(bgrx.data(), kWidth * 4, kWidth, kHeight, *image, {0, 0, kWidth, kHeight}, scratch);
  return image;
}

// The stream's key frame is encoded first, untimed; every delta picture
// gets the encoder's base quantiser.
std::vector<double> bareEncodeTimes(int firstIndex, int count, bool paced) {
  const auto frameClock = std::chrono::steady_clock::now();
  constexpr int kKeyQP = 40;
  constexpr int kDeltaQP = 28;
  x265_param* param = x265_param_alloc();
  video::applyScreenContentSettings(*param, kWidth, kHeight, kFps);
  video::X265ThreadConfinement confinement;
  x265_encoder* encoder = x265_encoder_open(param);
  std::vector<double> times;
  if (encoder == nullptr) {
    x265_param_free(param);
    return times;
  }
  x265_picture input;
  x265_picture output;
  std::vector<std::uint8_t> u(static_cast<std::size_t>(kWidth / 2) * kHeight / 2);
  std::vector<std::uint8_t> v(u.size());
  for (int i = -1; i < count; ++i) {
    const bool key = i < 0;
    const auto nv12 = renderInMemory(firstIndex + std::max(i, 0));
    if (paced) std::this_thread::sleep_until(frameClock + std::chrono::microseconds(1'000'000LL * (i + 1) / kFps));
    const auto chroma = nv12->plane(1);
    for (std::size_t k = 0; k < u.size(); ++k) {
      u[k] = chroma[2 * k];
      v[k] = chroma[2 * k + 1];
    }
    x265_picture_init(param, &input);
    x265_picture_init(param, &output);
    input.planes[0] = const_cast<std::uint8_t*>(nv12->plane(0).data());
    input.planes[1] = u.data();
    input.planes[2] = v.data();
    input.stride[0] = kWidth;
    input.stride[1] = kWidth / 2;
    input.stride[2] = kWidth / 2;
    input.pts = i + 1;
    input.sliceType = key ? X265_TYPE_IDR : X265_TYPE_P;
    input.forceqp = (key ? kKeyQP : kDeltaQP) + 1;
    x265_nal* nals = nullptr;
    std::uint32_t nalCount = 0;
    const double start = nowMs();
    x265_encoder_encode(encoder, &nals, &nalCount, &input, &output);
    if (!key) times.push_back(nowMs() - start);
    confinement.confine();
  }
  x265_encoder_close(encoder);
  x265_param_free(param);
  return times;
}

namespace {

constexpr VideoCompression kCompressions[] = {VideoCompression::hevc, VideoCompression::balanced,
                                              VideoCompression::efficient,
                                              VideoCompression::compatible};

}  // namespace

std::int64_t roadBitrate(RoadCodec codec) {
  return bitrate(Quality::balanced, VideoFrameRate::standard,
                 kCompressions[static_cast<std::size_t>(codec)]);
}

RoadTimes inProcessRoad(RoadCodec codec) {
  test::XvfbDisplay server({kWidth, kHeight, 24});
  test::XDrawingClient painter(server.name());
  painter.paintBackground(kBackground);
  const RoadScreen desktop{
      .source = std::shared_ptr<capture::ScreenCaptureSource>(capture::makeX11ScreenCaptureSource(server.name())),
      .draw =
          [&painter](int index) {
            if (index < 0) {
              painter.paintBackground(kBackground);
            } else {
              painter.fillAll(painter.root(), scene(index));
            }
          },
  };
  return inProcessRoad(codec, desktop);
}

RoadTimes inProcessRoad(RoadCodec codec, const RoadScreen& desktop) {
  const char* const names[] = {"H265", "VP9", "AV1", "H264"};
  const auto index = static_cast<std::size_t>(codec);
  RoadTimes road;

  EventLoop loop;
  LoopThread videoQueue("hx-video");
  LoopThread encodeQueue("hx-encode-feed");
  auto factory = webrtc::makeGstPeerConnectionFactory(loop);
  test::EngineEnd host(loop, *factory);
  test::EngineEnd viewer(loop, *factory);

  auto relay = DesktopCodecFailureRelay::create(loop, false);
  DesktopVideoEncoderFactory::Codecs codecs;
  codecs.native = webrtc::nativeVideoCodecs();
  codecs.createNative = [relay](const webrtc::VideoCodec& c) {
    return std::make_unique<DesktopNativeVideoEncoder>(c, relay);
  };
  codecs.createH264 = [relay](const webrtc::VideoCodec& c) {
    return std::make_unique<DesktopH264Encoder>(c, relay);
  };
  auto encoders = std::make_shared<DesktopVideoEncoderFactory>(names[index], relay, codecs);
  auto sender = host.pc().addEncodedVideoTrack({"desktop", {"desktop"}, encoders->supportedCodecs()});
  test::EngineEnd::call(host, viewer);
  loop.runUntil([&] { return host.connected() && viewer.connected(); });

  auto timedSender = std::make_shared<TimedSender>(sender);
  auto sendStream = DesktopVideoSendStream::create(timedSender, encoders);
  sendStream->setPreferredBitrate(roadBitrate(codec));
  StepTimes fed;
  auto feed = DesktopVideoFeed::create(
      encodeQueue.loop(), relay,
      [sendStream, &fed](std::shared_ptr<const DesktopCapturePixelBuffer> frame, std::int64_t timestampNs) {
        fed.mark(timestampNs, nowMs());
        sendStream->sendFrame(std::move(frame), timestampNs);
      });
  Receiver receiver(loop, encoders->supportedCodecs().front());

  const auto& source = desktop.source;
  auto screen = ScreenCapture::create(loop, videoQueue.loop(), source);
  // When each frame's picture left capture, for the breakdown.
  std::mutex capturedMutex;
  struct Captured {
    int stamp;
    std::int64_t timestampNs;
    double at;
  };
  std::vector<Captured> captured;
  screen->onVideo = [&, feed](std::shared_ptr<const PixelBuffer> picture, std::int64_t timestampNs,
                              const DesktopCaptureMetadata& metadata) {
    const double at = nowMs();
    const int stamp = readStamp(*picture);
    {
      std::lock_guard lock(capturedMutex);
      captured.push_back({stamp, timestampNs, at});
    }
    feed->feedVideo(std::move(picture), timestampNs, metadata);
  };
  std::uint32_t mainDisplay = 0;
  for (const auto& display : source->displays()) {
    if (display.main) mainDisplay = display.displayID;
  }
  // The background alone first: the screen has changed when capture starts.
  desktop.draw(-1);
  blockOn(loop, screen->start(mainDisplay, Quality::balanced, VideoFrameRate::standard, false, {}, std::nullopt));

  // The viewer's track appears with the first packets.
  loop.runUntil([&] { return !viewer.tracks.empty(); });
  if (viewer.tracks.empty()) {
    blockOn(loop, screen->stop());
    feed->close();
    closeOnQueue(encodeQueue.loop(), sendStream);
    return road;
  }
  viewer.tracks.front()->setSink([&receiver](const webrtc::ReceivedVideoFrame& frame) { receiver.take(frame); });
  // The key frame that opened the track went by before the sink was set;
  // ask for another, as a device does.
  relay->requestRefresh();

  // Draw every frame on its 30 fps deadline while the loop runs the engine.
  const int total = kWarmupFrames + kMeasuredFrames;
  FrameDrawer drawer(desktop.draw, total);
  loop.runUntil([&] { return drawer.done(); }, Seconds(total / kFps + 30));
  const std::vector<double> drawnAt = drawer.finish();
  loop.runUntil([&] { return lastFrameDecoded(receiver.arrivals()); }, Seconds(5));
  blockOn(loop, screen->stop());
  feed->close();
  closeOnQueue(encodeQueue.loop(), sendStream);

  std::vector<double> capturedAt(total, 0);
  std::vector<std::int64_t> captureNs(total, 0);
  {
    std::lock_guard lock(capturedMutex);
    for (const auto& frame : captured) {
      if (frame.stamp >= 0 && frame.stamp < total && capturedAt[frame.stamp] == 0) {
        capturedAt[frame.stamp] = frame.at;
        captureNs[frame.stamp] = frame.timestampNs;
      }
    }
  }
  const auto arrivals = receiver.arrivals();
  road.glassToGlass = glassToGlassTimes(arrivals, drawnAt);
  std::vector<bool> seen(total, false);
  for (const Arrival& arrival : arrivals) {
    const int stamp = arrival.stamp;
    if (stamp < kWarmupFrames || stamp >= total || seen[stamp]) continue;
    seen[stamp] = true;
    road.decode.push_back(arrival.decodedAt - arrival.receivedAt);
    if (capturedAt[stamp] > 0) {
      road.capture.push_back(capturedAt[stamp] - drawnAt[stamp]);
      road.draw.push_back(drawer.shownAt()[stamp] - drawnAt[stamp]);
      road.grab.push_back(capturedAt[stamp] - drawer.shownAt()[stamp]);
      road.transit.push_back(arrival.receivedAt - capturedAt[stamp]);
      const auto fedAt = fed.at(captureNs[stamp]);
      const auto encodedAt = timedSender->encoded.at(captureNs[stamp]);
      const auto queuedAt = timedSender->queued.at(captureNs[stamp]);
      if (fedAt && encodedAt && queuedAt) {
        road.feed.push_back(*fedAt - capturedAt[stamp]);
        road.encode.push_back(*encodedAt - *fedAt);
        road.handOff.push_back(*queuedAt - *encodedAt);
        road.engines.push_back(arrival.receivedAt - *encodedAt);
      }
    }
  }
  return road;
}

}  // namespace hx::bench
