#pragma once

// The timing loop of the encoder benchmarks that set the host's whole
// encoder beside the bare library it wraps. Each side offers
// encode(index, key), `started` and the `bytes` it has put out.

#include <benchmark/benchmark.h>

#include <chrono>

namespace hx::bench {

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
