// The host's road of Codex answers to a device: a scripted app-server
// (tests/support/codex/fake_app_server.mjs) writes completed agent messages
// of a running turn as fast as the host reads them, each stamped with
// CLOCK_MONOTONIC as it is written; they cross the real broker, the chat
// host's event bridge and send, and a chat channel between two GStreamer
// engines to a device (relay session through the test relay), which decodes
// each "lines" packet and reads the stamp back. Beside it, in the same run,
// the raw chat channel between the same two engines with "lines" packets of
// the same sizes, stamped at send.
//
// Counters: packets per second and p50/p95 latency (write or send to the
// device's decoded packet, microseconds) of both, the ratio of the rates
// (goal: at least 0.8) and the gap of the p50s (goal: at most 1000 us).
// Stream deltas wait up to 60 ms in the broker by design: their latency is
// a benchmark of its own, outside the goal.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "bench/chat_host_road.h"

namespace {

using namespace hx;
using namespace hx::bench;

constexpr int kMessages = 1000;
constexpr std::size_t kTextBytes = 256;
constexpr int kDeltas = 2000;

Road& road() {
  static Road shared;
  return shared;
}

void BM_HostRoadLinesBesideRawChannel(benchmark::State& state) {
  Road& r = road();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  static RawChannel raw(r.loop, r.deviceFactory, r.hostFactory);
  if (!raw.open) {
    state.SkipWithError("raw chat channel did not open");
    return;
  }
  Burst roadTotal;
  Burst rawTotal;
  double roadRate = 0;
  double rawRate = 0;
  // The loop thread's CPU time over each burst beside the burst's span: how
  // busy the one thread the host and the device share was.
  std::int64_t roadLoopCpu = 0;
  std::int64_t rawLoopCpu = 0;
  std::int64_t roadWall = 0;
  std::int64_t rawWall = 0;
  for (auto _ : state) {
    Burst roadBurst;
    std::optional<ChatPacket> sample;
    const std::int64_t roadCpu = loopCpuNs();
    const bool arrived = r.burst(messageBurst(++r.turns, kMessages, kTextBytes), kMessages,
                                 roadBurst, Road::assistantLines(roadBurst, &sample));
    if (!arrived || !sample) {
      state.SkipWithError("the host's lines did not arrive");
      return;
    }
    roadLoopCpu += loopCpuNs() - roadCpu;
    roadWall += roadBurst.last - roadBurst.first;
    // The same packets, stamped at send, on the bare channel.
    Burst rawBurst;
    const std::int64_t rawCpu = loopCpuNs();
    if (!raw.run(kMessages, *sample, rawBurst)) {
      state.SkipWithError("raw packets did not arrive");
      return;
    }
    rawLoopCpu += loopCpuNs() - rawCpu;
    rawWall += rawBurst.last - rawBurst.first;
    roadRate += roadBurst.packetsPerSecond();
    rawRate += rawBurst.packetsPerSecond();
    roadTotal.latencies.insert(roadTotal.latencies.end(), roadBurst.latencies.begin(),
                               roadBurst.latencies.end());
    rawTotal.latencies.insert(rawTotal.latencies.end(), rawBurst.latencies.begin(),
                              rawBurst.latencies.end());
  }
  const double runs = static_cast<double>(state.iterations());
  const double roadP50 = percentileUs(roadTotal.latencies, 0.5);
  const double rawP50 = percentileUs(rawTotal.latencies, 0.5);
  state.counters["road_packets_per_s"] = roadRate / runs;
  state.counters["raw_packets_per_s"] = rawRate / runs;
  state.counters["rate_ratio"] = rawRate > 0 ? roadRate / rawRate : 0;
  state.counters["road_p50_us"] = roadP50;
  state.counters["road_p95_us"] = percentileUs(roadTotal.latencies, 0.95);
  state.counters["raw_p50_us"] = rawP50;
  state.counters["raw_p95_us"] = percentileUs(rawTotal.latencies, 0.95);
  state.counters["p50_gap_us"] = roadP50 - rawP50;
  state.counters["road_loop_us_per_packet"] = static_cast<double>(roadLoopCpu) / 1000.0 / (runs * kMessages);
  state.counters["raw_loop_us_per_packet"] = static_cast<double>(rawLoopCpu) / 1000.0 / (runs * kMessages);
  state.counters["road_loop_busy"] =
      roadWall > 0 ? static_cast<double>(roadLoopCpu) / static_cast<double>(roadWall) : 0;
  state.counters["raw_loop_busy"] =
      rawWall > 0 ? static_cast<double>(rawLoopCpu) / static_cast<double>(rawWall) : 0;
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_HostRoadLinesBesideRawChannel)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// Agent-message deltas on the same road: the broker holds them up to 60 ms
// (or 1536 bytes) and sends each burst as one "streamDelta"; every stamp in
// it counts.
void BM_HostRoadStreamDeltas(benchmark::State& state) {
  Road& r = road();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  Burst total;
  for (auto _ : state) {
    Burst burst;
    const std::string turn = "turn-" + std::to_string(++r.turns);
    const Json params{{"threadId", kRoadThread}, {"turnId", turn}, {"startTurn", true},
                      {"count", kDeltas},        {"delta", true},  {"itemId", "msg_" + turn}};
    const bool arrived = r.burst(params, kDeltas, burst, [&burst](const ChatPacket& p) {
      if (p.kind != "streamDelta" || !p.streamDelta) return;
      const std::int64_t now = monotonicNs();
      std::string_view text = p.streamDelta->delta;
      while (!text.empty()) {
        const std::size_t end = text.find(';');
        if (end == std::string_view::npos) break;
        burst.latencies.push_back(now - stampOf(text.substr(0, end)));
        text.remove_prefix(end + 1);
      }
    });
    if (!arrived) {
      state.SkipWithError("the host's stream deltas did not arrive");
      return;
    }
    total.latencies.insert(total.latencies.end(), burst.latencies.begin(), burst.latencies.end());
  }
  state.counters["delta_p50_us"] = percentileUs(total.latencies, 0.5);
  state.counters["delta_p95_us"] = percentileUs(total.latencies, 0.95);
  state.SetItemsProcessed(state.iterations() * kDeltas);
}
BENCHMARK(BM_HostRoadStreamDeltas)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
