// The desktop road end to end, on loopback in one process: a 1080p X screen
// (Xvfb) whose content changes every frame at 30 fps and carries the frame's
// number in its pixels -> screen capture -> the encode feed and our encoder
// (HEVC over libx265, VP9 over libvpx as "balanced" sends, AV1 over libaom as
// "efficient" sends) -> the engine
// -> a receiving engine -> our decoder -> the number read back from the
// decoded picture. Glass-to-glass latency is the
// time from drawing a frame to holding its decoded picture; p50 and p95 are
// reported beside the bare library's encode time of the same frames (the
// compression session's settings, the same pictures, encoded alone
// afterwards in the same run). One run per codec, side by side.
//
// Goal: p50 at most 1.2 x the bare encode time + 5 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/protocol/video_quality.h"
#include "host/capture/screen_capture.h"
#include "host/video/desktop_codec_failure_relay.h"
#include "host/video/desktop_hevc_decoder.h"
#include "host/video/desktop_native_video_decoder.h"
#include "host/video/desktop_native_video_encoder.h"
#include "host/video/desktop_video_codec_factories.h"
#include "host/video/desktop_video_feed.h"
#include "host/video/desktop_video_send_stream.h"
#include "platform/capture/nv12_conversion.h"
#include "platform/capture/x11_screen_capture.h"
#include "platform/runtime/loop_thread.h"
#include "platform/video/av1_settings.h"
#include "platform/video/encoder_threads.h"
#include "platform/video/vp9_settings.h"
#include "platform/video/x265_settings.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/library_leak_suppressions.h"
#include "tests/support/webrtc_peer_call.h"
#include "tests/support/x_drawing_client.h"
#include "tests/support/xvfb_display.h"

namespace {

using namespace hx;
using Rect = test::XDrawingClient::Rect;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kWarmupFrames = 60;
constexpr int kMeasuredFrames = 300;

constexpr std::uint32_t kBackground = 0x303438;
constexpr std::uint32_t kPalette[] = {0xd04040, 0x40a040, 0x4060d0, 0xe0c040, 0x9050c0, 0x40c0c0};

// The frame number as 16 blocks of 40 x 40 along the top edge, white for a
// set bit: coarse enough that compression cannot flip one.
constexpr int kStampBits = 16;
constexpr int kStampBlock = 40;

// What frame `index` draws over the background, in order.
std::vector<std::pair<Rect, std::uint32_t>> scene(int index) {
  std::vector<std::pair<Rect, std::uint32_t>> fills;
  for (int bit = 0; bit < kStampBits; ++bit) {
    fills.push_back({{bit * kStampBlock, 0, kStampBlock, kStampBlock},
                     (index >> bit) & 1 ? 0xffffffu : 0x000000u});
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
      for (int x = 12; x < 28; ++x)
        sum += luma[static_cast<std::size_t>(y) * picture.stride(0) + bit * kStampBlock + x];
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

// One decoded picture at the receiving end: its frame number, when its
// access unit reached the viewer and when it was decoded.
struct Arrival {
  int stamp = 0;
  double receivedAt = 0;
  double decodedAt = 0;
};

class Receiver {
 public:
  Receiver(EventLoop& loop, const webrtc::VideoCodec& codec)
      : relay_(DesktopCodecFailureRelay::create(loop, false)) {
    if (codec.name == "H265") {
      decoder_ = std::make_unique<DesktopHEVCDecoder>(relay_);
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

  void take(const webrtc::ReceivedVideoFrame& frame) {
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

  std::vector<Arrival> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  std::shared_ptr<DesktopCodecFailureRelay> relay_;
  std::unique_ptr<DesktopVideoDecoder> decoder_;
  std::mutex mutex_;
  double receivedAt_ = 0;
  std::vector<Arrival> arrivals_;
};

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
  explicit TimedSender(std::shared_ptr<webrtc::EncodedVideoSender> inner)
      : inner_(std::move(inner)) {}

  StepTimes encoded;
  StepTimes queued;

  const std::string& trackId() const override { return inner_->trackId(); }
  std::optional<webrtc::VideoCodec> negotiatedCodec() const override {
    return inner_->negotiatedCodec();
  }
  bool sendFrame(ByteView accessUnit, const webrtc::EncodedFrameInfo& info) override {
    encoded.mark(info.captureTimeNs, nowMs());
    const bool sent = inner_->sendFrame(accessUnit, info);
    queued.mark(info.captureTimeNs, nowMs());
    return sent;
  }
  webrtc::RtpParameters parameters() const override { return inner_->parameters(); }
  bool setParameters(const webrtc::RtpParameters& parameters) override {
    return inner_->setParameters(parameters);
  }
  webrtc::BitrateSettings bitrates() const override { return inner_->bitrates(); }
  void setCallbacks(Callbacks callbacks) override { inner_->setCallbacks(std::move(callbacks)); }

 private:
  std::shared_ptr<webrtc::EncodedVideoSender> inner_;
};

// The same pictures, drawn into memory the way the server draws them and
// converted the way capture converts them.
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
  capture::convertToNv12(bgrx.data(), kWidth * 4, kWidth, kHeight, *image, {0, 0, kWidth, kHeight},
                         scratch);
  return image;
}

// libx265 alone, opened as the compression session opens it: per-frame
// encode times in ms. The stream's key frame is encoded first, untimed; every
// delta picture gets the encoder's base quantiser. Back to back, each
// picture follows the last as soon as it is drawn; paced, pictures are
// handed over on the frame clock, as the live encoder gets them, and the
// encoder sits idle in between.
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
    if (paced)
      std::this_thread::sleep_until(frameClock +
                                    std::chrono::microseconds(1'000'000LL * (i + 1) / kFps));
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

// Hands the pictures of frames firstIndex ... firstIndex + count - 1 to
// `encode(picture, i, key)`, after an untimed key frame, back to back or on
// the frame clock; the time of each timed call in ms.
template <class Encode>
std::vector<double> encodeTimes(int firstIndex, int count, bool paced, Encode encode) {
  const auto frameClock = std::chrono::steady_clock::now();
  std::vector<double> times;
  for (int i = -1; i < count; ++i) {
    const bool key = i < 0;
    const auto nv12 = renderInMemory(firstIndex + std::max(i, 0));
    if (paced)
      std::this_thread::sleep_until(frameClock +
                                    std::chrono::microseconds(1'000'000LL * (i + 1) / kFps));
    const double start = nowMs();
    encode(*nv12, i, key);
    if (!key) times.push_back(nowMs() - start);
  }
  return times;
}

// libvpx alone, opened as the VP9 session opens it, in the same two ways.
std::vector<double> bareVP9EncodeTimes(int firstIndex, int count, bool paced) {
  const int threads = video::cpusOfCallingThread();
  vpx_codec_enc_cfg_t config{};
  vpx_codec_ctx_t codec{};
  std::vector<double> times;
  if (!video::applyVP9RealTimeConfig(config, kWidth, kHeight, threads, kFps, 3000000) ||
      vpx_codec_enc_init(&codec, vpx_codec_vp9_cx(), &config, 0) != VPX_CODEC_OK) {
    return times;
  }
  if (video::applyVP9RealTimeControls(codec, kWidth, kHeight, threads, kFps)) {
    times = encodeTimes(
        firstIndex, count, paced, [&](const capture::CapturedImage& nv12, int i, bool key) {
          vpx_image_t image;
          auto* y = const_cast<std::uint8_t*>(nv12.plane(0).data());
          vpx_img_wrap(&image, VPX_IMG_FMT_NV12, kWidth, kHeight, 1, y);
          image.planes[VPX_PLANE_Y] = y;
          image.stride[VPX_PLANE_Y] = nv12.stride(0);
          image.planes[VPX_PLANE_U] = const_cast<std::uint8_t*>(nv12.plane(1).data());
          image.planes[VPX_PLANE_V] = image.planes[VPX_PLANE_U] + 1;
          image.stride[VPX_PLANE_U] = image.stride[VPX_PLANE_V] = nv12.stride(1);
          vpx_codec_encode(&codec, &image, (i + 1) * 33333, 33333, key ? VPX_EFLAG_FORCE_KF : 0,
                           VPX_DL_REALTIME);
          vpx_codec_iter_t iterator = nullptr;
          while (vpx_codec_get_cx_data(&codec, &iterator) != nullptr) {
          }
        });
  }
  vpx_codec_destroy(&codec);
  return times;
}

// libaom alone, opened as the AV1 session opens it, in the same two ways;
// it reads I420, which the session splits from NV12 (timed here too).
std::vector<double> bareAV1EncodeTimes(int firstIndex, int count, bool paced) {
  const int threads = video::cpusOfCallingThread();
  aom_codec_enc_cfg_t config{};
  aom_codec_ctx_t codec{};
  std::vector<double> times;
  if (!video::applyAV1RealTimeConfig(config, kWidth, kHeight, threads, 2000000) ||
      aom_codec_enc_init(&codec, aom_codec_av1_cx(), &config, 0) != AOM_CODEC_OK) {
    return times;
  }
  std::vector<std::uint8_t> u(static_cast<std::size_t>(kWidth / 2) * kHeight / 2);
  std::vector<std::uint8_t> v(u.size());
  if (video::applyAV1RealTimeControls(codec, kWidth, kHeight, threads, kFps)) {
    times = encodeTimes(
        firstIndex, count, paced, [&](const capture::CapturedImage& nv12, int i, bool key) {
          const auto chroma = nv12.plane(1);
          for (std::size_t k = 0; k < u.size(); ++k) {
            u[k] = chroma[2 * k];
            v[k] = chroma[2 * k + 1];
          }
          aom_image_t image;
          auto* y = const_cast<std::uint8_t*>(nv12.plane(0).data());
          aom_img_wrap(&image, AOM_IMG_FMT_I420, kWidth, kHeight, 1, y);
          image.planes[AOM_PLANE_Y] = y;
          image.stride[AOM_PLANE_Y] = nv12.stride(0);
          image.planes[AOM_PLANE_U] = u.data();
          image.planes[AOM_PLANE_V] = v.data();
          image.stride[AOM_PLANE_U] = image.stride[AOM_PLANE_V] = kWidth / 2;
          aom_codec_encode(&codec, &image, (i + 1) * 33333, 33333, key ? AOM_EFLAG_FORCE_KF : 0);
          aom_codec_iter_t iterator = nullptr;
          while (aom_codec_get_cx_data(&codec, &iterator) != nullptr) {
          }
        });
  }
  aom_codec_destroy(&codec);
  return times;
}

void BM_GlassToGlass1080p30(benchmark::State& state) {
  // 0: H.265 ("automatic"), 1: VP9 ("balanced"), 2: AV1 ("efficient").
  const char* const names[] = {"H265", "VP9", "AV1"};
  const VideoCompression compressions[] = {VideoCompression::hevc, VideoCompression::balanced,
                                           VideoCompression::efficient};
  const auto codec = static_cast<std::size_t>(state.range(0));
  state.SetLabel(names[codec]);
  if (!test::XvfbDisplay::available()) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  for (auto _ : state) {
    test::XvfbDisplay server({kWidth, kHeight, 24});
    test::XDrawingClient painter(server.name());
    painter.paintBackground(kBackground);

    EventLoop loop;
    LoopThread videoQueue("hx-video");
    LoopThread encodeQueue("hx-encode-feed");
    auto factory = webrtc::makeGstPeerConnectionFactory(loop);
    test::EngineEnd host(loop, *factory);
    test::EngineEnd viewer(loop, *factory);

    auto relay = DesktopCodecFailureRelay::create(loop, false);
    DesktopVideoEncoderFactory::Codecs codecs;
    codecs.native = webrtc::nativeVideoCodecs();
    codecs.createNative = [relay](const webrtc::VideoCodec& codec) {
      return std::make_unique<DesktopNativeVideoEncoder>(codec, relay);
    };
    auto encoders = std::make_shared<DesktopVideoEncoderFactory>(names[codec], relay, codecs);
    auto sender =
        host.pc().addEncodedVideoTrack({"desktop", {"desktop"}, encoders->supportedCodecs()});
    test::EngineEnd::call(host, viewer);
    loop.runUntil([&] { return host.connected() && viewer.connected(); });

    auto timedSender = std::make_shared<TimedSender>(sender);
    auto sendStream = DesktopVideoSendStream::create(timedSender, encoders);
    sendStream->setPreferredBitrate(
        bitrate(Quality::balanced, VideoFrameRate::standard, compressions[codec]));
    StepTimes fed;
    auto feed = DesktopVideoFeed::create(
        encodeQueue.loop(), relay,
        [sendStream, &fed](std::shared_ptr<const DesktopCapturePixelBuffer> frame,
                           std::int64_t timestampNs) {
          fed.mark(timestampNs, nowMs());
          sendStream->sendFrame(std::move(frame), timestampNs);
        });
    Receiver receiver(loop, encoders->supportedCodecs().front());

    auto source = std::shared_ptr<capture::ScreenCaptureSource>(
        capture::makeX11ScreenCaptureSource(server.name()));
    auto screen = ScreenCapture::create(loop, videoQueue.loop(), source);
    // When each frame's picture left capture, for the breakdown.
    std::mutex capturedMutex;
    struct Captured {
      int stamp;
      std::int64_t timestampNs;
      double at;
    };
    std::vector<Captured> captured;
    screen->onVideo = [&, feed](std::shared_ptr<const PixelBuffer> picture,
                                std::int64_t timestampNs, const DesktopCaptureMetadata& metadata) {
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
    blockOn(loop, screen->start(mainDisplay, Quality::balanced, VideoFrameRate::standard, false, {},
                                std::nullopt));

    // The viewer's track appears with the first packets.
    loop.runUntil([&] { return !viewer.tracks.empty(); });
    if (viewer.tracks.empty()) {
      state.SkipWithError("no video reached the viewer");
      break;
    }
    viewer.tracks.front()->setSink(
        [&receiver](const webrtc::ReceivedVideoFrame& frame) { receiver.take(frame); });
    // The key frame that opened the track went by before the sink was set;
    // ask for another, as a device does.
    relay->requestRefresh();

    // Draw every frame on its 30 fps deadline from a thread of its own,
    // while the loop runs the engine.
    const int total = kWarmupFrames + kMeasuredFrames;
    std::vector<double> drawnAt(total, 0);
    std::atomic<bool> drawn = false;
    std::thread drawer([&] {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < total; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / kFps));
        drawnAt[i] = nowMs();
        painter.fillAll(painter.root(), scene(i));
      }
      drawn = true;
    });
    loop.runUntil([&] { return drawn.load(); }, Seconds(total / kFps + 30));
    drawer.join();
    loop.runUntil(
        [&] {
          const auto arrivals = receiver.arrivals();
          return !arrivals.empty() && arrivals.back().stamp == total - 1;
        },
        Seconds(5));
    blockOn(loop, screen->stop());
    feed->close();
    encodeQueue.loop().post([sendStream] { sendStream->close(); });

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
    std::vector<double> latencies, captureTimes, transitTimes, decodeTimes;
    std::vector<double> feedTimes, encodeTimes, handOffTimes, engineTimes;
    std::vector<bool> seen(total, false);
    for (const Arrival& arrival : receiver.arrivals()) {
      const int stamp = arrival.stamp;
      if (stamp < kWarmupFrames || stamp >= total || seen[stamp]) continue;
      seen[stamp] = true;
      latencies.push_back(arrival.decodedAt - drawnAt[stamp]);
      decodeTimes.push_back(arrival.decodedAt - arrival.receivedAt);
      if (capturedAt[stamp] > 0) {
        captureTimes.push_back(capturedAt[stamp] - drawnAt[stamp]);
        transitTimes.push_back(arrival.receivedAt - capturedAt[stamp]);
        const auto fedAt = fed.at(captureNs[stamp]);
        const auto encodedAt = timedSender->encoded.at(captureNs[stamp]);
        const auto queuedAt = timedSender->queued.at(captureNs[stamp]);
        if (fedAt && encodedAt && queuedAt) {
          feedTimes.push_back(*fedAt - capturedAt[stamp]);
          encodeTimes.push_back(*encodedAt - *fedAt);
          handOffTimes.push_back(*queuedAt - *encodedAt);
          engineTimes.push_back(arrival.receivedAt - *encodedAt);
        }
      }
    }
    const auto bareTimes = codec == 1   ? bareVP9EncodeTimes
                           : codec == 2 ? bareAV1EncodeTimes
                                        : bareEncodeTimes;
    const auto bare = bareTimes(kWarmupFrames, kMeasuredFrames, false);
    const auto barePaced = bareTimes(kWarmupFrames, kMeasuredFrames, true);
    const double p50 = percentile(latencies, 0.5);
    const double bareP50 = percentile(bare, 0.5);
    state.counters["p50_ms"] = p50;
    state.counters["p95_ms"] = percentile(latencies, 0.95);
    state.counters["bare_encode_p50_ms"] = bareP50;
    state.counters["goal_ms"] = 1.2 * bareP50 + 5;
    state.counters["meets_goal"] = p50 <= 1.2 * bareP50 + 5 ? 1 : 0;
    state.counters["frames_measured"] = static_cast<double>(latencies.size());
    // Where the time goes: drawing to the picture leaving capture; from
    // there through the feed, the encoder and both engines to the viewer;
    // decoding there.
    state.counters["capture_p50_ms"] = percentile(captureTimes, 0.5);
    state.counters["transit_p50_ms"] = percentile(transitTimes, 0.5);
    state.counters["decode_p50_ms"] = percentile(decodeTimes, 0.5);
    // Transit in its steps: the hop to the encode-feed queue; the encoder
    // layer with its conversion, measurement and rate control around x265;
    // handing the access unit to the engine; packetizing, both engines and
    // depacketizing up to the whole access unit at the viewer.
    state.counters["feed_p50_ms"] = percentile(feedTimes, 0.5);
    state.counters["encode_p50_ms"] = percentile(encodeTimes, 0.5);
    state.counters["encode_p95_ms"] = percentile(encodeTimes, 0.95);
    state.counters["handoff_p50_ms"] = percentile(handOffTimes, 0.5);
    state.counters["engines_p50_ms"] = percentile(engineTimes, 0.5);
    state.counters["engines_p95_ms"] = percentile(engineTimes, 0.95);
    state.counters["bare_encode_p95_ms"] = percentile(bare, 0.95);
    // On a machine where x265 runs markedly slower on pictures that come at
    // the frame rate than back to back, this is the figure the live encoder
    // can be held to.
    state.counters["bare_encode_paced_p50_ms"] = percentile(barePaced, 0.5);
  }
}
BENCHMARK(BM_GlassToGlass1080p30)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
