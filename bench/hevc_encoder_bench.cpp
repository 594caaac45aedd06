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

#include "bench/layer_beside_bare.h"
#include "common/video/desktop_hevc_encoder.h"
#include "platform/runtime/event_loop.h"
#include "platform/video/x265_settings.h"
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

// The host's encoder, fed NV12 as capture hands it over.
class LayerEncoder {
 public:
  LayerEncoder() : relay_(DesktopCodecFailureRelay::create(loop_, false)), encoder_(relay_, {}) {
    encoder_.setCallback([this](const EncodedImage& image) {
      bytes += image.buffer.size();
      return true;
    });
    started =
        encoder_.startEncode({"H265", kWidth, kHeight, kGenerousKbps, 30}, 8) == kVideoCodecOK &&
        encoder_.setRates(kGenerousKbps, 30) == kVideoCodecOK;
  }
  ~LayerEncoder() { encoder_.release(); }
  // The encoder makes its first picture a key frame itself.
  void encode(int index, bool) {
    const auto frame =
        std::make_shared<const DesktopCapturePixelBuffer>(pictures().nv12[index], std::nullopt);
    at_ += kFrameNs;
    encoder_.encode({frame, static_cast<std::uint32_t>(at_ / 11111), at_}, {VideoFrameType::delta});
  }

  bool started = false;
  std::size_t bytes = 0;

 private:
  EventLoop loop_;
  std::shared_ptr<DesktopCodecFailureRelay> relay_;
  DesktopHEVCEncoder encoder_;
  std::int64_t at_ = 0;
};

// Bare libx265 opened as the compression session opens it, fed I420 at the
// quantisers the layer's floor gives.
class BareEncoder {
 public:
  BareEncoder() : param_(x265_param_alloc()) {
    started = video::applyScreenContentSettings(*param_, kWidth, kHeight, 30);
    if (started) encoder_ = x265_encoder_open(param_);
    started = encoder_ != nullptr;
  }
  ~BareEncoder() {
    if (encoder_ != nullptr) x265_encoder_close(encoder_);
    x265_param_free(param_);
  }
  void encode(int index, bool key) {
    const test::MemoryPicture& picture = *pictures().i420[index];
    x265_picture input;
    x265_picture output;
    x265_picture_init(param_, &input);
    x265_picture_init(param_, &output);
    for (int plane = 0; plane < 3; ++plane) {
      input.planes[plane] = const_cast<std::uint8_t*>(picture.plane(plane).data());
      input.stride[plane] = picture.stride(plane);
    }
    input.pts = pts_++;
    input.sliceType = key ? X265_TYPE_IDR : X265_TYPE_P;
    input.forceqp = (key ? kKeyQP : kDeltaQP) + 1;
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    x265_encoder_encode(encoder_, &nals, &count, &input, &output);
    confinement_.confine();
    for (std::uint32_t i = 0; i < count; ++i) bytes += nals[i].sizeBytes;
  }

  bool started = false;
  std::size_t bytes = 0;

 private:
  x265_param* param_;
  video::X265ThreadConfinement confinement_;  // made before the encoder opens
  x265_encoder* encoder_ = nullptr;
  std::int64_t pts_ = 0;
};

// Layer bytes and bare bytes come out equal when both encoded at the same quantisers.
void BM_LayerBesideBareX265(benchmark::State& state) {
  LayerEncoder layer;
  BareEncoder bare;
  bench::runLayerBesideBare(state, layer, bare, kPictures, kWarmUp);
}
// Five passes over the page, three times.
BENCHMARK(BM_LayerBesideBareX265)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5 * (kPictures - 1))
    ->Repetitions(3)
    ->UseRealTime();

}  // namespace
