// Data channels on loopback: the GStreamer engine to headless Chromium, and
// two Chromium peer connections in one page doing the same in the same run.
// Throughput of 48 KiB messages on a reliable ordered channel (goal: at
// least 40 MB/s) and the median round trip of a 64-byte message.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/webrtc_peer_call.h"

namespace {

using namespace hx;
using namespace hx::webrtc;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessage = 49152;
constexpr std::size_t kTotal = 64 * 1024 * 1024 / kMessage * kMessage;

struct Call {
  EventLoop loop;
  std::shared_ptr<PeerConnectionFactory> factory = makeGstPeerConnectionFactory(loop);
  test::RemotePeer browser{test::browserPeerCommand()};
  test::EngineEnd engine{loop, *factory};
  std::shared_ptr<DataChannel> channel = engine.pc().createDataChannel("bench", {});
  std::shared_ptr<DataChannel> echo = engine.pc().createDataChannel("echo", {});

  Call() {
    engine.callRemote(browser);
    loop.runUntil([&] {
      return channel->state() == DataChannelState::open && echo->state() == DataChannelState::open;
    });
    // The page learns of the channels a moment after they open here.
    loop.runUntil([&] { return browser.request({{"op", "channels"}})["channels"].size() == 2; });
    browser.request({{"op", "echo"}, {"label", "echo"}});
  }
};

Call& call() {
  static Call shared;
  return shared;
}

void BM_EngineToChromiumThroughput(benchmark::State& state) {
  Call& c = call();
  const Bytes message(kMessage, 0x5a);
  for (auto _ : state) {
    const Json before = c.browser.request({{"op", "channels"}})["channels"];
    std::uint64_t already = 0;
    for (const Json& entry : before) {
      if (entry["label"] == "bench") already = entry["receivedBytes"];
    }
    std::size_t sent = 0;
    const auto pump = [&] {
      while (sent < kTotal && c.channel->bufferedAmount() < 8 * 1024 * 1024 &&
             c.channel->send(message))
        sent += kMessage;
    };
    c.channel->setCallbacks({.onBufferedAmountChange = pump});
    const auto start = Clock::now();
    pump();
    c.loop.runUntil([&] { return sent >= kTotal; }, Seconds(120));
    c.browser.request({{"op", "waitReceived"},
                       {"label", "bench"},
                       {"bytes", already + kTotal},
                       {"timeoutMs", 50000}});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["MB/s"] = kTotal / 1e6 / seconds;
    c.channel->setCallbacks({});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_EngineToChromiumThroughput)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_EngineChromiumRoundTrip(benchmark::State& state) {
  Call& c = call();
  int echoed = 0;
  c.echo->setCallbacks({.onMessage = [&](ByteView, bool) { ++echoed; }});
  std::vector<double> trips;
  for (auto _ : state) {
    const int before = echoed;
    const auto start = Clock::now();
    c.echo->send(Bytes(64, 1));
    c.loop.runUntil([&] { return echoed > before; }, Seconds(10));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    trips.push_back(seconds * 1000);
    state.SetIterationTime(seconds);
  }
  std::sort(trips.begin(), trips.end());
  state.counters["median ms"] = trips[trips.size() / 2];
  c.echo->setCallbacks({});
}
BENCHMARK(BM_EngineChromiumRoundTrip)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// The reference: Chromium to Chromium inside one page.
void BM_ChromiumPairInOnePage(benchmark::State& state) {
  Call& c = call();
  for (auto _ : state) {
    const auto start = Clock::now();
    const Json result =
        c.browser.request({{"op", "localThroughput"}, {"bytes", kTotal}, {"size", kMessage}});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["MB/s"] = result["mbps"].get<double>();
    state.counters["median ms"] = result["roundTripMs"].get<double>();
  }
}
BENCHMARK(BM_ChromiumPairInOnePage)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
