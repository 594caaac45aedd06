// The desktop road end to end on a GNOME Wayland desktop, beside the X11 one
// of glass_to_glass_bench.cpp in the same run: a private headless mutter
// session of one 1080p monitor, where a full-screen Wayland client draws the
// same stamped frames at 30 fps -> the compositor's screen cast through
// PipeWire -> the encode feed and our H.265 encoder -> the engine -> a
// receiving engine -> our decoder -> the number read back. p50 and p95 of
// glass-to-glass and the capture step (drawing to the picture leaving
// capture) are reported beside bare libx265 on the same pictures.

#include <benchmark/benchmark.h>

#include <mutex>
#include <vector>

#include "bench/glass_to_glass_road.h"
#include "common/video/desktop_native_video_encoder.h"
#include "common/video/desktop_video_codec_factories.h"
#include "common/video/desktop_video_feed.h"
#include "common/video/desktop_video_send_stream.h"
#include "core/protocol/video_quality.h"
#include "host/capture/screen_capture.h"
#include "platform/remotedesktop/mutter_screen_capture.h"
#include "platform/runtime/loop_thread.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/wayland/mutter_session.h"
#include "tests/support/wayland/wayland_test_client.h"
#include "tests/support/webrtc_peer_call.h"

namespace {

using namespace hx;
using namespace hx::bench;

// Draws frames 0 ... total - 1 through the Wayland client, each on its 30 fps
// deadline, from a thread of its own.
class WaylandFrameDrawer {
 public:
  WaylandFrameDrawer(test::WaylandTestClient& painter, int total) : drawnAt_(total, 0) {
    thread_ = std::thread([this, &painter, total] {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < total; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / kFps));
        std::vector<test::WaylandTestClient::Fill> fills;
        for (const auto& [rect, colour] : scene(i)) fills.push_back({rect.x, rect.y, rect.width, rect.height, colour});
        drawnAt_[i] = nowMs();
        painter.paint(kBackground, fills);
      }
      done_ = true;
    });
  }
  ~WaylandFrameDrawer() {
    if (thread_.joinable()) thread_.join();
  }

  bool done() const { return done_.load(); }
  std::vector<double> finish() {
    if (thread_.joinable()) thread_.join();
    return drawnAt_;
  }

 private:
  std::vector<double> drawnAt_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// The road of inProcessRoad(RoadCodec::h265) with the Wayland desktop in
// place of the X screen; the breakdown stops at capture.
RoadTimes waylandRoad() {
  RoadTimes road;
  test::MutterSession desktop(test::MutterSession::Options{kWidth, kHeight});
  desktop.setAsDefault();
  test::WaylandTestClient painter(desktop);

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
  auto encoders = std::make_shared<DesktopVideoEncoderFactory>("H265", relay, codecs);
  auto sender = host.pc().addEncodedVideoTrack({"desktop", {"desktop"}, encoders->supportedCodecs()});
  test::EngineEnd::call(host, viewer);
  loop.runUntil([&] { return host.connected() && viewer.connected(); });

  auto sendStream = DesktopVideoSendStream::create(sender, encoders);
  sendStream->setPreferredBitrate(bitrate(Quality::balanced, VideoFrameRate::standard, VideoCompression::hevc));
  auto feed = DesktopVideoFeed::create(
      encodeQueue.loop(), relay,
      [sendStream](std::shared_ptr<const DesktopCapturePixelBuffer> frame, std::int64_t timestampNs) {
        sendStream->sendFrame(std::move(frame), timestampNs);
      });
  Receiver receiver(loop, encoders->supportedCodecs().front());

  auto source = std::shared_ptr<capture::ScreenCaptureSource>(capture::makeMutterScreenCaptureSource());
  auto screen = ScreenCapture::create(loop, videoQueue.loop(), source);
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
  // The first frame covers the pattern, so the screen has changed when capture starts.
  painter.paint(kBackground, {});
  blockOn(loop, screen->start(mainDisplay, Quality::balanced, VideoFrameRate::standard, false, {}, std::nullopt));

  loop.runUntil([&] { return !viewer.tracks.empty(); });
  if (viewer.tracks.empty()) {
    blockOn(loop, screen->stop());
    feed->close();
    encodeQueue.loop().post([sendStream] { sendStream->close(); });
    return road;
  }
  viewer.tracks.front()->setSink([&receiver](const webrtc::ReceivedVideoFrame& frame) { receiver.take(frame); });
  relay->requestRefresh();

  const int total = kWarmupFrames + kMeasuredFrames;
  WaylandFrameDrawer drawer(painter, total);
  loop.runUntil([&] { return drawer.done(); }, Seconds(total / kFps + 30));
  const std::vector<double> drawnAt = drawer.finish();
  loop.runUntil([&] { return lastFrameDecoded(receiver.arrivals()); }, Seconds(5));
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
      road.transit.push_back(arrival.receivedAt - capturedAt[stamp]);
    }
  }
  return road;
}

void BM_GlassToGlass1080p30Wayland(benchmark::State& state) {
  state.SetLabel("H265 Wayland");
  if (!test::MutterSession::available()) {
    state.SkipWithError(test::MutterSession::unavailableReason);
    return;
  }
  for (auto _ : state) {
    const RoadTimes road = waylandRoad();
    if (road.glassToGlass.empty()) {
      state.SkipWithError("no video reached the viewer");
      break;
    }
    const auto bare = bareEncodeTimes(kWarmupFrames, kMeasuredFrames, false);
    const double p50 = percentile(road.glassToGlass, 0.5);
    const double bareP50 = percentile(bare, 0.5);
    state.counters["p50_ms"] = p50;
    state.counters["p95_ms"] = percentile(road.glassToGlass, 0.95);
    state.counters["bare_encode_p50_ms"] = bareP50;
    state.counters["goal_ms"] = 1.2 * bareP50 + 5;
    state.counters["meets_goal"] = p50 <= 1.2 * bareP50 + 5 ? 1 : 0;
    state.counters["frames_measured"] = static_cast<double>(road.glassToGlass.size());
    state.counters["capture_p50_ms"] = percentile(road.capture, 0.5);
    state.counters["capture_p95_ms"] = percentile(road.capture, 0.95);
    state.counters["transit_p50_ms"] = percentile(road.transit, 0.5);
    state.counters["decode_p50_ms"] = percentile(road.decode, 0.5);
  }
}
BENCHMARK(BM_GlassToGlass1080p30Wayland)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
