#pragma once

// The timing loop of the encoder benchmarks that set the host's whole
// encoder beside the bare library it wraps. Each side offers
// encode(index, key), `started` and the `bytes` it has put out.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/video/desktop_video_codec.h"
#include "platform/webrtc/webrtc_types.h"
#include "tests/support/test_pictures.h"

namespace hx::bench {

// The layer's side for an encoder made from the negotiated entry alone:
// started for `width` x `height` at `kbps` and 30 frames a second, fed the
// pictures as capture hands them over, a frame interval apart.
template <class Encoder>
class EncoderLayer {
 public:
  using Pictures = std::vector<std::shared_ptr<test::MemoryPicture>>;
  static constexpr std::int64_t kFrameNs = 33333333;

  // `pictures` outlive the layer.
  EncoderLayer(const webrtc::VideoCodec& codec, int width, int height, std::uint32_t kbps,
               const Pictures& pictures)
      : encoder_(codec), pictures_(pictures) {
    encoder_.setCallback([this](const EncodedImage& image) {
      bytes += image.buffer.size();
      return true;
    });
    started = encoder_.startEncode({codec.name, width, height, kbps, 30}, 8) == kVideoCodecOK;
  }
  ~EncoderLayer() { encoder_.release(); }
  EncoderLayer(const EncoderLayer&) = delete;
  EncoderLayer& operator=(const EncoderLayer&) = delete;

  void encode(int index, bool key) {
    const auto frame =
        std::make_shared<const DesktopCapturePixelBuffer>(pictures_[index], std::nullopt);
    at_ += kFrameNs;
    encoder_.encode({frame, static_cast<std::uint32_t>(at_ / 11111), at_},
                    {key ? VideoFrameType::key : VideoFrameType::delta});
  }

  bool started = false;
  std::size_t bytes = 0;

 private:
  Encoder encoder_;
  const Pictures& pictures_;
  std::int64_t at_ = 0;
};

// The two take turns, picture by picture, so a busy machine weighs on both
// alike; each iteration is one picture through each, cycling through
// pictures 1 to `pictures` - 1. The opening key frames and `warmUp` pictures
// go before timing starts.
template <class Layer, class Bare>
void runLayerBesideBare(benchmark::State& state, Layer& layer, Bare& bare, int pictures,
                        int warmUp) {
  if (!layer.started || !bare.started) {
    state.SkipWithError("an encoder did not start");
    return;
  }
  using Clock = std::chrono::steady_clock;
  layer.encode(0, true);
  bare.encode(0, true);
  int index = 1;
  for (; index < warmUp; ++index) {
    layer.encode(index, false);
    bare.encode(index, false);
  }
  layer.bytes = 0;
  bare.bytes = 0;
  Clock::duration layerTime{};
  Clock::duration bareTime{};
  for (auto _ : state) {
    const auto start = Clock::now();
    layer.encode(index, false);
    const auto middle = Clock::now();
    bare.encode(index, false);
    const auto end = Clock::now();
    layerTime += middle - start;
    bareTime += end - middle;
    index = index % (pictures - 1) + 1;
  }
  const double count = static_cast<double>(state.iterations());
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / count;
  };
  state.counters["layer ms"] = ms(layerTime);
  state.counters["bare ms"] = ms(bareTime);
  state.counters["layer speed"] = ms(bareTime) / ms(layerTime);
  state.counters["layer bytes"] = static_cast<double>(layer.bytes) / count;
  state.counters["bare bytes"] = static_cast<double>(bare.bytes) / count;
}

}  // namespace hx::bench
