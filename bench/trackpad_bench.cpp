#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "core/media/pointer_prediction.h"
#include "core/media/trackpad_gesture.h"
#include "core/media/trackpad_motion.h"

namespace {

// A finger circling at 120 Hz touch samples, as a viewer on a tablet sees it.
std::vector<hx::TrackpadPoint> circlingFinger(std::size_t samples) {
  std::vector<hx::TrackpadPoint> points;
  for (std::size_t i = 0; i < samples; ++i) {
    const double angle = static_cast<double>(i) * 0.05;
    points.push_back({300 + 120 * std::cos(angle), 300 + 120 * std::sin(angle)});
  }
  return points;
}

constexpr std::chrono::nanoseconds sampleInterval{1'000'000'000 / 120};

// Everything one touch sample costs on the pointer path: the gesture's update,
// acceleration into a new pointer position, the local prediction, and the
// host's report that arrives with every fourth sample.
void BM_PointerSample(benchmark::State& state) {
  const std::vector<hx::TrackpadPoint> finger = circlingFinger(1024);
  hx::TrackpadGesture gesture;
  hx::TrackpadMotion motion;
  hx::PointerPrediction prediction;
  hx::MonotonicTime now;
  std::uint64_t sequence = 0;
  gesture.begin({{1, finger[0]}}, now);
  for (auto _ : state) {
    for (const hx::TrackpadPoint& p : finger) {
      now += sampleInterval;
      for (const hx::TrackpadAction& action : gesture.update({{1, p}}, now)) {
        const auto* move = action.get<hx::TrackpadAction::Move>();
        if (move == nullptr) continue;
        const hx::NormalizedPoint next =
            motion.move(prediction.point(), move->delta, move->elapsed, 16.0 / 9, 1);
        prediction.local(next, ++sequence, now);
      }
      if (sequence % 4 == 0) {
        benchmark::DoNotOptimize(prediction.remote({0.5, 0.5}, sequence - 2, now, 40));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(finger.size()));
}
BENCHMARK(BM_PointerSample);

// Two fingers scrolling: the map of contacts, the centroid and the smoothed
// velocity per sample.
void BM_ScrollSample(benchmark::State& state) {
  const std::vector<hx::TrackpadPoint> finger = circlingFinger(1024);
  hx::TrackpadGesture gesture;
  hx::MonotonicTime now;
  gesture.begin({{1, finger[0]}, {2, finger[0] + hx::TrackpadPoint{40, 0}}}, now);
  for (auto _ : state) {
    for (const hx::TrackpadPoint& p : finger) {
      now += sampleInterval;
      benchmark::DoNotOptimize(gesture.update({{1, p}, {2, p + hx::TrackpadPoint{40, 0}}}, now));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(finger.size()));
}
BENCHMARK(BM_ScrollSample);

}  // namespace
