// Encoding one 1080p desktop picture: through the whole host encoder (the
// HEVC encoder, its codec relay, the compression session with its rate
// control, Annex-B output) beside bare libx265 opened with the same settings
// and fed the same pictures at the same quantisers, in the same run. Goal:
// the whole layer at least 0.95 of bare speed.
//
// Both encode a scrolling page. The layer is given a rate far above what the
// pictures need, so every delta picture sits on its quantiser floor (22 at
// this rate with the default base 28) and the bare encoder is given exactly
// that; the key frame that opens each stream, and the pictures the layer's
// size model needs to settle, are encoded before timing starts.
// The layer is fed NV12 (what capture hands it) and the bare encoder the
// same pictures already in I420.

#include <benchmark/benchmark.h>
#include <libyuv/planar_functions.h>
#include <x265.h>

#include "host/desktop/desktop_hevc_encoder.h"
#include "platform/runtime/event_loop.h"
#include "platform/video/x265_settings.h"
#include "tests/support/library_leak_suppressions.h"
#include "tests/support/test_pictures.h"

namespace {

using namespace hx;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPictures = 60;
constexpr int kDeltaQP = 22;
constexpr int kKeyQP = 48;
constexpr std::uint32_t kGenerousKbps = 400000;
constexpr std::int64_t kFrameNs = 33333333;
constexpr int kWarmUp = 20;

// The scrolling page, once in NV12 and once in I420.
struct Pictures {
  std::vector<std::shared_ptr<test::MemoryPicture>> nv12;
  std::vector<std::shared_ptr<test::MemoryPicture>> i420;

  Pictures() {
    for (int i = 0; i < kPictures; ++i) {
      auto picture = test::desktopPicture(kWidth, kHeight, i);
      auto planar =
          std::make_shared<test::MemoryPicture>(PixelBuffer::Format::i420, kWidth, kHeight);
      std::copy(picture->plane(0).begin(), picture->plane(0).end(),
                planar->writablePlane(0).begin());
      libyuv::SplitUVPlane(picture->plane(1).data(), picture->stride(1),
                           planar->writablePlane(1).data(), planar->stride(1),
                           planar->writablePlane(2).data(), planar->stride(2), kWidth / 2,
                           kHeight / 2);
      nv12.push_back(std::move(picture));
      i420.push_back(std::move(planar));
    }
  }
};

const Pictures& pictures() {
  static const Pictures shared;
  return shared;
}

void BM_DesktopHEVCEncoder(benchmark::State& state) {
  EventLoop loop;
  auto relay = DesktopCodecFailureRelay::create(loop, false);
  DesktopHEVCEncoder encoder(relay, DesktopHEVCEncoder::Environment{});
  std::size_t bytes = 0;
  encoder.setCallback([&](const EncodedImage& image) {
    bytes += image.buffer.size();
    return true;
  });
  if (encoder.startEncode({"H265", kWidth, kHeight, kGenerousKbps, 30}, 8) != kVideoCodecOK ||
      encoder.setRates(kGenerousKbps, 30) != kVideoCodecOK) {
    state.SkipWithError("the encoder did not start");
    return;
  }
  std::int64_t at = 0;
  const auto encode = [&](int index) {
    const auto frame =
        std::make_shared<const DesktopCapturePixelBuffer>(pictures().nv12[index], std::nullopt);
    at += kFrameNs;
    encoder.encode({frame, static_cast<std::uint32_t>(at / 11111), at}, {VideoFrameType::delta});
  };
  int index = 1;
  encode(0);  // the opening key frame
  for (; index < kWarmUp; ++index) encode(index);
  bytes = 0;
  for (auto _ : state) {
    encode(index);
    index = index % (kPictures - 1) + 1;
  }
  state.counters["bytes/picture"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
  encoder.release();
}
// Three passes over the page each, so both see the same pictures.
BENCHMARK(BM_DesktopHEVCEncoder)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3 * (kPictures - 1))
    ->Repetitions(3)
    ->UseRealTime();

void BM_BareX265(benchmark::State& state) {
  // The parameters the compression session opens x265 with.
  x265_param* param = x265_param_alloc();
  video::applyScreenContentSettings(*param, kWidth, kHeight, 30);
  x265_encoder* encoder = x265_encoder_open(param);
  if (encoder == nullptr) {
    state.SkipWithError("x265 did not open");
    x265_param_free(param);
    return;
  }
  x265_picture input;
  x265_picture output;
  std::size_t bytes = 0;
  std::int64_t pts = 0;
  const auto encode = [&](int index, bool key) {
    const test::MemoryPicture& picture = *pictures().i420[index];
    x265_picture_init(param, &input);
    x265_picture_init(param, &output);
    for (int plane = 0; plane < 3; ++plane) {
      input.planes[plane] = const_cast<std::uint8_t*>(picture.plane(plane).data());
      input.stride[plane] = picture.stride(plane);
    }
    input.pts = pts++;
    input.sliceType = key ? X265_TYPE_IDR : X265_TYPE_P;
    input.forceqp = (key ? kKeyQP : kDeltaQP) + 1;
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    x265_encoder_encode(encoder, &nals, &count, &input, &output);
    for (std::uint32_t i = 0; i < count; ++i) bytes += nals[i].sizeBytes;
  };
  int index = 1;
  encode(0, true);
  for (; index < kWarmUp; ++index) encode(index, false);
  bytes = 0;
  for (auto _ : state) {
    encode(index, false);
    index = index % (kPictures - 1) + 1;
  }
  state.counters["bytes/picture"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
  x265_encoder_close(encoder);
  x265_param_free(param);
}
BENCHMARK(BM_BareX265)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3 * (kPictures - 1))
    ->Repetitions(3)
    ->UseRealTime();

}  // namespace
