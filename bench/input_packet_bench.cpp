#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "core/media/input_packet_coalescing.h"
#include "core/protocol/input_packet.h"

namespace {

// A pointer-heavy stream as a trackpad sends it: moves, changing scroll steps
// and now and then a click, each as the JSON text that arrives on the wire.
std::vector<std::string> wireStream() {
  const hx::Uuid session = hx::Uuid::random();
  const hx::Uuid surface = hx::Uuid::random();
  std::vector<std::string> texts;
  for (std::uint64_t i = 1; i <= 1024; ++i) {
    hx::InputPacket p{.sessionID = session,
                      .sequence = i,
                      .surfaceID = surface,
                      .hostTime = 1000.0 + static_cast<double>(i) / 120};
    const double x = static_cast<double>(i % 97) / 97;
    if (i % 64 == 0) {
      p.event = hx::InputEvent::Button{0, (i / 64) % 2 == 1, {x, 0.5}, 1};
      p.pointerSequence = i - 1;
    } else if (i % 16 < 4) {
      p.event = hx::InputEvent::Scroll{1.5, -3.25, 2, std::nullopt, hx::NormalizedPoint{x, 0.5}};
    } else {
      p.event = hx::InputEvent::Move{{x, 1 - x}};
    }
    texts.push_back(hx::encodeJson(p));
  }
  return texts;
}

void BM_InputPacketDecodeValidateCoalesce(benchmark::State& state) {
  const std::vector<std::string> texts = wireStream();
  std::vector<hx::InputPacket> queue;
  queue.reserve(texts.size());
  for (auto _ : state) {
    queue.clear();
    for (const auto& text : texts) {
      auto packet = hx::decodeJson<hx::InputPacket>(text);
      packet.event.validate();
      if (!queue.empty()) {
        if (auto merged = hx::coalescing(queue.back(), packet)) {
          queue.back() = std::move(*merged);
          continue;
        }
      }
      queue.push_back(std::move(packet));
    }
    benchmark::DoNotOptimize(queue.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
  state.counters["queued"] = static_cast<double>(queue.size());
}
BENCHMARK(BM_InputPacketDecodeValidateCoalesce);

}  // namespace
