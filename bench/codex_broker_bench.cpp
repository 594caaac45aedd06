// The broker's stream-delta path: a 1 MiB answer and a 1 MiB command output,
// each sent in 16-byte deltas through bufferDelta, the flushes they trigger
// and the event callback. Beside it, in the same run, the floor: the same
// texts appended to one string per key.
//
// The same streams also enter as the app-server sends them: each delta a
// notification through handleNotification, its params those the real
// app-server sent (tests/data/codex/items) with the delta text swapped in.
// That floor reads each notification's item id and delta and appends.
//
// Counters: ns_per_delta and bare_ns_per_delta, their ratio (goal: at most
// 3), and last_over_first_tenth, the cost per delta in the stream's last
// tenth over its first tenth (goal: at most 1.2, a cost that does not grow
// with what was streamed before).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/codex/broker/host_codex_broker.h"
#include "platform/runtime/manual_event_loop.h"

namespace {

using Clock = std::chrono::steady_clock;
using Target = hx::ChatStreamDeltaPayload::Target;

constexpr std::size_t kStreamBytes = 1 << 20;
constexpr std::size_t kDeltaBytes = 16;
constexpr std::size_t kDeltas = kStreamBytes / kDeltaBytes;

const std::string kThread = "01a28428-df33-7120-a0a7-6be79f916c50";
const std::string kTurn = "01a28428-e0aa-7120-b2d4-044074b25688";

std::vector<std::string> deltaTexts() {
  std::vector<std::string> texts;
  texts.reserve(kDeltas);
  for (std::size_t i = 0; i < kDeltas; ++i) {
    std::string text = "word" + std::to_string(i) + " ";
    text.resize(kDeltaBytes, 'x');
    texts.push_back(std::move(text));
  }
  return texts;
}

double nanosBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count();
}

// What one benchmark adds up over its runs.
struct StreamTimes {
  double brokerNs = 0;
  double bareNs = 0;
  double flatness = 0;
};

// Streams kDeltas deltas through a fresh broker: `prepare` readies it, `feed`
// hands it the ith delta. Adds the time taken and the cost of the last tenth
// over the first's.
template <class Prepare, class Feed>
void timeBrokerStream(benchmark::State& state, StreamTimes& times, Prepare prepare, Feed feed) {
  hx::ManualEventLoop loop;
  auto broker = hx::HostCodexBroker::create(loop);
  std::size_t received = 0;
  broker->onEvent = [&received](hx::HostCodexBroker::Event event) {
    if (const auto* delta = std::get_if<hx::HostCodexBroker::StreamDelta>(&event)) {
      received += delta->payload.delta.size();
    }
  };
  prepare(*broker);
  const std::size_t tenth = kDeltas / 10;
  const auto start = Clock::now();
  Clock::time_point firstTenthEnd;
  Clock::time_point lastTenthStart;
  for (std::size_t i = 0; i < kDeltas; ++i) {
    if (i == tenth) firstTenthEnd = Clock::now();
    if (i == kDeltas - tenth) lastTenthStart = Clock::now();
    feed(*broker, i);
  }
  broker->flushDeltas(std::nullopt);
  const auto end = Clock::now();
  if (received != kStreamBytes) state.SkipWithError("text lost");
  times.brokerNs += nanosBetween(start, end);
  times.flatness += nanosBetween(lastTenthStart, end) / nanosBetween(start, firstTenthEnd);
}

// The floor: `append` keeps the whole stream by key; adds the time taken.
template <class Append>
void timeFloor(StreamTimes& times, Append append) {
  std::unordered_map<std::string, std::string> bare;
  const auto bareStart = Clock::now();
  append(bare);
  const auto bareEnd = Clock::now();
  benchmark::DoNotOptimize(bare);
  times.bareNs += nanosBetween(bareStart, bareEnd);
}

void reportStreamTimes(benchmark::State& state, const StreamTimes& times) {
  const double runs = static_cast<double>(state.iterations());
  state.counters["ns_per_delta"] = times.brokerNs / runs / kDeltas;
  state.counters["bare_ns_per_delta"] = times.bareNs / runs / kDeltas;
  state.counters["ratio"] = times.brokerNs / times.bareNs;
  state.counters["last_over_first_tenth"] = times.flatness / runs;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kStreamBytes));
}

void BM_BrokerDeltaStream(benchmark::State& state) {
  const Target target = state.range(0) == 0 ? Target::finalMessage : Target::commandOutput;
  const std::string item = state.range(0) == 0 ? "msg_12" : "call_7";
  const std::vector<std::string> texts = deltaTexts();
  StreamTimes times;

  for (auto _ : state) {
    timeBrokerStream(
        state, times, [](hx::HostCodexBroker&) {},
        [&](hx::HostCodexBroker& broker, std::size_t i) { broker.bufferDelta(kThread, kTurn, item, target, texts[i]); });
    // The floor: one string per key.
    timeFloor(times, [&](std::unordered_map<std::string, std::string>& bare) {
      for (std::size_t i = 0; i < kDeltas; ++i) bare[item] += texts[i];
    });
  }
  reportStreamTimes(state, times);
}
BENCHMARK(BM_BrokerDeltaStream)->Arg(0)->Arg(1)->ArgNames({"commandOutput"})->Unit(benchmark::kMillisecond);


// The first notification of `method` in a recorded scenario, whole.
hx::Json recordedNotification(const std::string& scenario, const std::string& method) {
  std::ifstream in(std::filesystem::path(HX_CODEX_ITEMS_DATA) / (scenario + ".jsonl"));
  for (std::string line; std::getline(in, line);) {
    hx::Json message = hx::Json::parse(line, nullptr, false);
    if (!message.is_discarded() && message.value("method", "") == method) return message;
  }
  return hx::Json();
}

void BM_BrokerNotificationStream(benchmark::State& state) {
  const std::string method = state.range(0) == 0 ? "item/agentMessage/delta" : "item/reasoning/summaryTextDelta";
  const hx::Json recorded = recordedNotification("agent-message", method);
  if (!recorded.is_object()) {
    state.SkipWithError("no recorded notification");
    return;
  }
  // What the transport hands the loop: one params object per notification.
  std::vector<hx::RPCObject> notifications;
  notifications.reserve(kDeltas);
  for (std::string& text : deltaTexts()) {
    hx::Json params = recorded["params"];
    params["delta"] = std::move(text);
    notifications.emplace_back(std::move(params));
  }
  const hx::Json started = recordedNotification("agent-message", "item/started");
  StreamTimes times;

  for (auto _ : state) {
    timeBrokerStream(
        state, times,
        // The answer's item is known before its text streams, as in a turn.
        [&](hx::HostCodexBroker& broker) { broker.handleNotification("item/started", hx::RPCObject(started["params"])); },
        [&](hx::HostCodexBroker& broker, std::size_t i) { broker.handleNotification(method, notifications[i]); });
    // The floor: each notification's item id and delta, appended per item.
    timeFloor(times, [&](std::unordered_map<std::string, std::string>& bare) {
      for (const hx::RPCObject& params : notifications) {
        bare[params.value["itemId"].get_ref<const std::string&>()] +=
            params.value["delta"].get_ref<const std::string&>();
      }
    });
  }
  reportStreamTimes(state, times);
}
BENCHMARK(BM_BrokerNotificationStream)->Arg(0)->Arg(1)->ArgNames({"reasoning"})->Unit(benchmark::kMillisecond);

}  // namespace
