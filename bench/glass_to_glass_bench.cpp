// The desktop road end to end, on loopback in one process: a 1080p X screen
// (Xvfb) whose content changes every frame at 30 fps and carries the frame's
// number in its pixels -> screen capture -> the encode feed and our HEVC
// encoder -> the engine -> a receiving engine -> our HEVC decoder -> the
// number read back from the decoded picture. Glass-to-glass latency is the
// time from drawing a frame to holding its decoded picture; p50 and p95 are
// reported beside the bare libx265 encode time of the same frames (the
// compression session's settings, the same pictures, encoded alone
// afterwards in the same run).
//
// Goal: p50 at most 1.2 x the bare encode time + 5 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/protocol/video_quality.h"
#include "host/desktop/desktop_codec_failure_relay.h"
#include "host/desktop/desktop_hevc_decoder.h"
#include "host/desktop/desktop_video_codec_factories.h"
#include "host/desktop/desktop_video_feed.h"
#include "host/desktop/desktop_video_send_stream.h"
#include "host/desktop/screen_capture.h"
#include "platform/capture/nv12_conversion.h"
#include "platform/capture/x11_screen_capture.h"
#include "platform/runtime/loop_thread.h"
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

// One decoded picture at the receiving end: its frame number, when its
// access unit reached the viewer and when it was decoded.
struct Arrival {
  int stamp = 0;
  double receivedAt = 0;
  double decodedAt = 0;
};

class Receiver {
 public:
  explicit Receiver(EventLoop& loop)
      : relay_(DesktopCodecFailureRelay::create(loop, false)), decoder_(relay_) {
    // Runs inside decode(), on the engine's thread.
    decoder_.setCallback([this](const DecodedVideoFrame& frame) {
      const double at = nowMs();
      const int stamp = readStamp(*frame.buffer);
      std::lock_guard lock(mutex_);
      arrivals_.push_back({stamp, receivedAt_, at});
    });
    decoder_.startDecode(1);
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
    decoder_.decode(image, false, 0);
  }

  std::vector<Arrival> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  std::shared_ptr<DesktopCodecFailureRelay> relay_;
  DesktopHEVCDecoder decoder_;
  std::mutex mutex_;
  double receivedAt_ = 0;
  std::vector<Arrival> arrivals_;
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
  capture::convertToNv12(bgrx.data(), kWidth * 4, kWidth, kHeight, *image, {0, 0, kWidth, kHeight}, scratch);
  return image;
}

// libx265 alone, opened as the compression session opens it: per-frame
// encode times in ms. The stream's key frame is encoded first, untimed; every
// delta picture gets the encoder's base quantiser.
std::vector<double> bareEncodeTimes(int firstIndex, int count) {
  constexpr int kKeyQP = 40;
  constexpr int kDeltaQP = 28;
  x265_param* param = x265_param_alloc();
  video::applyScreenContentSettings(*param, kWidth, kHeight, kFps);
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
  }
  x265_encoder_close(encoder);
  x265_param_free(param);
  return times;
}

void BM_GlassToGlass1080p30(benchmark::State& state) {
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
    auto encoders = std::make_shared<DesktopVideoEncoderFactory>("H265", relay);
    auto sender = host.pc().addEncodedVideoTrack({"desktop", {"desktop"}, encoders->supportedCodecs()});
    test::EngineEnd::call(host, viewer);
    loop.runUntil([&] { return host.connected() && viewer.connected(); });

    auto sendStream = DesktopVideoSendStream::create(sender, encoders);
    sendStream->setPreferredBitrate(bitrate(Quality::balanced, VideoFrameRate::standard, VideoCompression::hevc));
    auto feed = DesktopVideoFeed::create(encodeQueue.loop(), relay,
                                         [sendStream](std::shared_ptr<const DesktopCapturePixelBuffer> frame,
                                                      std::int64_t timestampNs) {
                                           sendStream->sendFrame(std::move(frame), timestampNs);
                                         });
    Receiver receiver(loop);

    auto source = std::shared_ptr<capture::ScreenCaptureSource>(capture::makeX11ScreenCaptureSource(server.name()));
    auto screen = ScreenCapture::create(loop, videoQueue.loop(), source);
    // When each frame's picture left capture, for the breakdown.
    std::mutex capturedMutex;
    std::vector<std::pair<int, double>> captured;
    screen->onVideo = [&, feed](std::shared_ptr<const PixelBuffer> picture, std::int64_t timestampNs,
                                const DesktopCaptureMetadata& metadata) {
      const double at = nowMs();
      const int stamp = readStamp(*picture);
      {
        std::lock_guard lock(capturedMutex);
        captured.emplace_back(stamp, at);
      }
      feed->feedVideo(std::move(picture), timestampNs, metadata);
    };
    std::uint32_t mainDisplay = 0;
    for (const auto& display : source->displays()) {
      if (display.main) mainDisplay = display.displayID;
    }
    blockOn(loop, screen->start(mainDisplay, Quality::balanced, VideoFrameRate::standard, false, {}, std::nullopt));

    // The viewer's track appears with the first packets.
    loop.runUntil([&] { return !viewer.tracks.empty(); });
    if (viewer.tracks.empty()) {
      state.SkipWithError("no video reached the viewer");
      break;
    }
    viewer.tracks.front()->setSink([&receiver](const webrtc::ReceivedVideoFrame& frame) { receiver.take(frame); });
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
    {
      std::lock_guard lock(capturedMutex);
      for (const auto& [stamp, at] : captured) {
        if (stamp >= 0 && stamp < total && capturedAt[stamp] == 0) capturedAt[stamp] = at;
      }
    }
    std::vector<double> latencies, captureTimes, transitTimes, decodeTimes;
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
      }
    }
    const auto bare = bareEncodeTimes(kWarmupFrames, kMeasuredFrames);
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
  }
}
BENCHMARK(BM_GlassToGlass1080p30)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
