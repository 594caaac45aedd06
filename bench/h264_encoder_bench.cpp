// Encoding one 1080p desktop picture: through the whole host H.264 encoder
// (the encoder, the libx264 compression session with its picture handling,
// Annex-B output with parameter sets) beside bare libx264 opened with the
// same parameters (x264_settings.h) and fed the same pictures, in the same
// run. Goal: the whole layer at least 0.95 of bare speed.
//
// Both encode a scrolling page in NV12, as capture hands it over and as
// x264 reads it, at the same rate under x264's own rate control; the key
// frame that opens each stream and the pictures the rate control needs to
// settle are encoded before timing starts.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/bare_x264.h"
#include "bench/layer_beside_bare.h"
#include "common/video/desktop_h264_encoder.h"
#include "tests/support/test_pictures.h"

namespace {

using namespace hx;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPictures = 60;
constexpr std::uint32_t kKbps = 8000;
constexpr int kWarmUp = 20;

const std::vector<std::shared_ptr<test::MemoryPicture>>& pictures() {
  static const auto shared = [] {
    std::vector<std::shared_ptr<test::MemoryPicture>> list;
    for (int i = 0; i < kPictures; ++i) list.push_back(test::desktopPicture(kWidth, kHeight, i));
    return list;
  }();
  return shared;
}

// Bare libx264 opened as the compression session opens it, as the timing
// loop's bare side.
struct BareEncoder {
  void encode(int index, bool key) {
    const int size = x264.encode(*pictures()[index], key);
    if (size > 0) bytes += static_cast<std::size_t>(size);
  }

  bench::BareX264 x264{video::H264Profile::constrainedHigh, kWidth, kHeight, 30, std::int64_t{kKbps} * 1000};
  bool started = x264.started();
  std::size_t bytes = 0;
};

// Layer bytes and bare bytes come out near each other when both keep the
// same rate (the layer leaves out x264's notes and adds start codes).
void BM_LayerBesideBareX264(benchmark::State& state) {
  // The host's encoder for the constrained High entry.
  bench::EncoderLayer<DesktopH264Encoder> layer({"H264", {{"profile-level-id", "640c34"}}}, kWidth,
                                                kHeight, kKbps, pictures());
  BareEncoder bare;
  bench::runLayerBesideBare(state, layer, bare, kPictures, kWarmUp);
}
// Five passes over the page, three times.
BENCHMARK(BM_LayerBesideBareX264)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5 * (kPictures - 1))
    ->Repetitions(3)
    ->UseRealTime();

}  // namespace
