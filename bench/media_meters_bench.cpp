// Per-frame cost of the media meters on the encoder's and renderer's hot path
// (60 frames per second next to a ~10 ms encode).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/media/desktop_dirty_region.h"
#include "core/media/desktop_encoder_meter.h"
#include "core/media/desktop_hevc_budget.h"
#include "core/media/frame_delivery_tracker.h"

namespace {

constexpr double frameSeconds = 1.0 / 60.0;

// Everything the encoder and renderer do per frame: observe the capture,
// ask for a refinement, choose the QP, record the encoded frame and its
// delivery; once a second (every 60 frames) the statistics take snapshots.
void BM_MetersPerFrame(benchmark::State& state) {
  hx::DesktopHEVCBudget budget(true, 0.2);
  hx::DesktopEncoderMeter meter;
  hx::FrameDeliveryTracker delivery;
  const hx::DesktopHEVCBudget::Path path{
      .sendWaitMS = 5.0, .feedbackAge = hx::Seconds(0.3), .noNewLoss = true, .encoderIdle = true};
  std::uint64_t frame = 0;
  for (auto _ : state) {
    const hx::MonotonicTime now = hx::monotonicAt(static_cast<double>(frame) * frameSeconds);
    // New content every 30 frames, still picture in between.
    const std::uint64_t generation = frame / 30;
    budget.observe(hx::DesktopCaptureMetadata(generation, 0, frame % 30 == 0 ? 0.2 : 0.0, false),
                   now);
    const bool refine = budget.shouldRefine(now, path);
    if (refine) meter.submitRefinement();
    const int qp = budget.qp({.base = 28, .bitrateKbps = 8000, .refinement = refine});
    meter.encoded(20000 + qp, 9.5, frame % 120 == 0, refine, generation);
    if (refine) budget.completed(generation);
    delivery.observe(static_cast<std::uint32_t>(frame * 1500), now + std::chrono::milliseconds(30));
    if (frame % 60 == 59) {
      benchmark::DoNotOptimize(meter.snapshot(now));
      benchmark::DoNotOptimize(delivery.snapshot());
    }
    ++frame;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetersPerFrame);

// The changed fraction of one captured frame from N reported regions.
void BM_DirtyRegionFraction(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<hx::DesktopDirtyRegion::Rect> rects;
  for (std::size_t i = 0; i < count; ++i) {
    const double x = static_cast<double>((i * 97) % 1800);
    const double y = static_cast<double>((i * 53) % 1000);
    rects.push_back({x, y, 120, 80});
  }
  const hx::DesktopDirtyRegion::Rect bounds{0, 0, 1920, 1080};
  for (auto _ : state) {
    benchmark::DoNotOptimize(hx::DesktopDirtyRegion::fraction(std::span(rects), bounds));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirtyRegionFraction)->Arg(1)->Arg(16)->Arg(512);

}  // namespace
