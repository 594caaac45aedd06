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
// Each iteration is a pair of bursts, one on each side, back to back (in
// turns road first and raw first), after a pair that warms both up.
// Counters: the medians over the pairs of packets per second of both and of
// the pairs' ratios of the rates (goal: at least 0.8) with their range, and
// p50/p95 latency (write or send to the device's decoded packet,
// microseconds) of both and the gap of the p50s (goal: at most 1000 us).
// Stream deltas wait up to 60 ms in the broker by design: their latency is
// a benchmark of its own, outside the goal.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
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

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// One burst of either side with the CPU time over it of the loop thread (the
// one the host and the device share) and of the whole process.
struct Measured {
  Burst burst;
  std::int64_t loopCpu = 0;
  std::int64_t processCpu = 0;
  double rate() const { return burst.packetsPerSecond(); }
  std::int64_t wall() const { return burst.last - burst.first; }
};

// The road and the raw channel between its engines, measured in pairs of
// bursts back to back so that both meet the same machine: a build starting
// on another core, a frequency step or a busy neighbour weighs on both
// halves of a pair alike, and the median of the pairs' ratios leaves out the
// pair it hit in the middle.
class RoadBesideRaw {
 public:
  explicit RoadBesideRaw(Road& road) : road_(road), raw_(road.loop, road.deviceFactory, road.hostFactory) {}

  bool open() const { return raw_.open; }

  // A first pair, not counted: the turn starts, the broker and the room take
  // their first lines, allocators and caches fill. It also gives the raw
  // channel the host's packet to copy.
  std::string warmUp() {
    Measured road;
    Measured raw;
    return measureRoad(road) && measureRaw(raw) ? std::string() : failure_;
  }

  // One pair; every other one runs the raw burst first, so neither side
  // always follows the other's leftovers.
  bool pair(Measured& road, Measured& raw) {
    const bool rawFirst = pairs_++ % 2 == 1;
    if (rawFirst) return measureRaw(raw) && measureRoad(road);
    return measureRoad(road) && measureRaw(raw);
  }

  const std::string& failure() const { return failure_; }

 private:
  bool measureRoad(Measured& out) {
    settle();
    std::optional<ChatPacket> sample;
    const std::int64_t cpu = loopCpuNs();
    const std::int64_t process = processCpuNs();
    if (!road_.burst(messageBurst(++road_.turns, kMessages, kTextBytes), kMessages, out.burst,
                     Road::assistantLines(out.burst, &sample)) ||
        !sample) {
      failure_ = "the host's lines did not arrive";
      return false;
    }
    out.loopCpu = loopCpuNs() - cpu;
    out.processCpu = processCpuNs() - process;
    sample_ = std::move(sample);
    return true;
  }

  // The same packets, stamped at send, on the bare channel.
  bool measureRaw(Measured& out) {
    settle();
    const std::int64_t cpu = loopCpuNs();
    const std::int64_t process = processCpuNs();
    if (!raw_.run(kMessages, *sample_, out.burst)) {
      failure_ = "raw packets did not arrive";
      return false;
    }
    out.loopCpu = loopCpuNs() - cpu;
    out.processCpu = processCpuNs() - process;
    return true;
  }

  // Waits until the last burst has left both roads: every line acknowledged
  // to the host and nothing queued in either engine's channel, so a burst
  // never pays for the one before it.
  void settle() {
    const auto drained = [](const std::shared_ptr<ChatPeerChannel>& channel) {
      const auto data = channel ? channel->dataChannel() : nullptr;
      return data == nullptr || data->bufferedAmount() == 0;
    };
    const auto roadChannel = [&]() -> std::shared_ptr<ChatPeerChannel> {
      const auto it = road_.host->peerChannels().find(road_.device->id());
      return it == road_.host->peerChannels().end() ? nullptr : it->second;
    };
    road_.loop.runUntil(
        [&] {
          return road_.host->pendingDeliveries().empty() && drained(roadChannel()) && drained(raw_.host) &&
                 drained(raw_.device);
        },
        Seconds(10));
    road_.loop.runUntilIdle();
  }

  Road& road_;
  RawChannel raw_;
  std::optional<ChatPacket> sample_;
  std::string failure_;
  int pairs_ = 0;
};

void BM_HostRoadLinesBesideRawChannel(benchmark::State& state) {
  Road& r = road();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  static RoadBesideRaw sides(r);
  if (!sides.open()) {
    state.SkipWithError("raw chat channel did not open");
    return;
  }
  if (const std::string failed = sides.warmUp(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  std::vector<double> ratios;
  std::vector<double> roadRates;
  std::vector<double> rawRates;
  Burst roadTotal;
  Burst rawTotal;
  Measured roadSum;
  Measured rawSum;
  std::int64_t roadWall = 0;
  std::int64_t rawWall = 0;
  for (auto _ : state) {
    Measured road;
    Measured raw;
    if (!sides.pair(road, raw)) {
      state.SkipWithError(sides.failure().c_str());
      return;
    }
    ratios.push_back(road.rate() / raw.rate());
    roadRates.push_back(road.rate());
    rawRates.push_back(raw.rate());
    roadSum.loopCpu += road.loopCpu;
    rawSum.loopCpu += raw.loopCpu;
    roadSum.processCpu += road.processCpu;
    rawSum.processCpu += raw.processCpu;
    roadWall += road.wall();
    rawWall += raw.wall();
    roadTotal.latencies.insert(roadTotal.latencies.end(), road.burst.latencies.begin(),
                               road.burst.latencies.end());
    rawTotal.latencies.insert(rawTotal.latencies.end(), raw.burst.latencies.begin(),
                              raw.burst.latencies.end());
  }
  const double packets = static_cast<double>(state.iterations()) * kMessages;
  const double roadP50 = percentileUs(roadTotal.latencies, 0.5);
  const double rawP50 = percentileUs(rawTotal.latencies, 0.5);
  state.counters["road_packets_per_s"] = median(roadRates);
  state.counters["raw_packets_per_s"] = median(rawRates);
  state.counters["rate_ratio"] = median(ratios);
  state.counters["rate_ratio_min"] = *std::ranges::min_element(ratios);
  state.counters["rate_ratio_max"] = *std::ranges::max_element(ratios);
  state.counters["road_p50_us"] = roadP50;
  state.counters["road_p95_us"] = percentileUs(roadTotal.latencies, 0.95);
  state.counters["raw_p50_us"] = rawP50;
  state.counters["raw_p95_us"] = percentileUs(rawTotal.latencies, 0.95);
  state.counters["p50_gap_us"] = roadP50 - rawP50;
  state.counters["road_loop_us_per_packet"] = static_cast<double>(roadSum.loopCpu) / 1000.0 / packets;
  state.counters["raw_loop_us_per_packet"] = static_cast<double>(rawSum.loopCpu) / 1000.0 / packets;
  state.counters["road_process_us_per_packet"] = static_cast<double>(roadSum.processCpu) / 1000.0 / packets;
  state.counters["raw_process_us_per_packet"] = static_cast<double>(rawSum.processCpu) / 1000.0 / packets;
  state.counters["road_loop_busy"] =
      roadWall > 0 ? static_cast<double>(roadSum.loopCpu) / static_cast<double>(roadWall) : 0;
  state.counters["raw_loop_busy"] =
      rawWall > 0 ? static_cast<double>(rawSum.loopCpu) / static_cast<double>(rawWall) : 0;
  state.SetItemsProcessed(state.iterations() * kMessages);
}
// Each iteration is one pair of bursts.
BENCHMARK(BM_HostRoadLinesBesideRawChannel)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(21);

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
