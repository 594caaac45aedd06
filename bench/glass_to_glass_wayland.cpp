// The desktop road end to end on a GNOME Wayland desktop, beside the X11 one
// of glass_to_glass_bench.cpp in the same run: a private headless mutter
// session of one 1080p monitor, where a full-screen Wayland client draws the
// same stamped frames at 30 fps -> the compositor's screen cast through
// PipeWire -> the encode feed and our H.265 encoder -> the engine -> a
// receiving engine -> our decoder -> the number read back. p50 and p95 of
// glass-to-glass and the capture step (drawing to the picture leaving
// capture) are reported beside bare libx265 on the same pictures.

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/glass_to_glass_road.h"
#include "platform/remotedesktop/mutter_screen_capture.h"
#include "tests/support/wayland/mutter_session.h"
#include "tests/support/wayland/wayland_test_client.h"

namespace {

using namespace hx;
using namespace hx::bench;

// The road of inProcessRoad(RoadCodec::h265) with the Wayland desktop in
// place of the X screen.
RoadTimes waylandRoad() {
  test::MutterSession desktop(test::MutterSession::Options{kWidth, kHeight});
  desktop.setAsDefault();
  test::WaylandTestClient painter(desktop);
  const RoadScreen screen{
      .source = std::shared_ptr<capture::ScreenCaptureSource>(capture::makeMutterScreenCaptureSource()),
      .draw =
          [&painter](int index) {
            std::vector<test::WaylandTestClient::Fill> fills;
            if (index >= 0) {
              for (const auto& [rect, colour] : scene(index))
                fills.push_back({rect.x, rect.y, rect.width, rect.height, colour});
            }
            painter.paint(kBackground, fills);
          },
  };
  return inProcessRoad(RoadCodec::h265, screen);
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
    const auto paced = bareEncodeTimes(kWarmupFrames, kMeasuredFrames, true);
    const double p50 = percentile(road.glassToGlass, 0.5);
    // The X11 road's goal, from x265 alone on pictures handed over on the
    // frame clock, as the live encoder gets them.
    const double goal = 1.2 * percentile(paced, 0.5) + 5;
    state.counters["p50_ms"] = p50;
    state.counters["p95_ms"] = percentile(road.glassToGlass, 0.95);
    state.counters["bare_encode_p50_ms"] = percentile(bare, 0.5);
    state.counters["bare_encode_paced_p50_ms"] = percentile(paced, 0.5);
    state.counters["goal_ms"] = goal;
    state.counters["meets_goal"] = p50 <= goal ? 1 : 0;
    state.counters["frames_measured"] = static_cast<double>(road.glassToGlass.size());
    state.counters["capture_p50_ms"] = percentile(road.capture, 0.5);
    state.counters["capture_p95_ms"] = percentile(road.capture, 0.95);
    // Capture in its steps: the compositor taking the client's frame, then
    // the screen cast delivering it and its conversion.
    state.counters["draw_p50_ms"] = percentile(road.draw, 0.5);
    state.counters["grab_p50_ms"] = percentile(road.grab, 0.5);
    state.counters["transit_p50_ms"] = percentile(road.transit, 0.5);
    state.counters["encode_p50_ms"] = percentile(road.encode, 0.5);
    state.counters["decode_p50_ms"] = percentile(road.decode, 0.5);
  }
}
BENCHMARK(BM_GlassToGlass1080p30Wayland)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
