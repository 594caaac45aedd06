// Round trips of 1 KiB routed payloads through the test relay service over
// TLS on 127.0.0.1, to a second endpoint that sends each one straight back:
//  - from the host's RelayTransport on a real event loop: the time per round
//    trip, and the CPU time of this process (the whole C++ side: encoding,
//    TLS, WebSocket framing, decoding) per message;
//  - from a Node `ws` client doing the same against the same relay and echo
//    endpoint in the same run: its time and its own CPU time per message.
// The relay and the echo endpoint are separate processes in both cases, so
// the two rows differ only in the client.

#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/relay/relay_transport.h"
#include "core/base/random.h"
#include "core/codec/json_codec.h"
#include "platform/runtime/event_loop.h"
#include "tests/support/relay/fake_relay.h"

namespace {

using hx::Seconds;

constexpr std::size_t kRoutedPayloadBytes = 1024;
constexpr int kNodeRoundTripsPerBatch = 200;

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The relay, its echo endpoint ("chat" of a paired device), the host's
// transport and a Node client ("files" of another paired device), all signed in.
struct RelayBench {
  hx::EventLoop loop;
  hx::test::FakeRelay relay;
  std::shared_ptr<hx::RelayTransport> host;
  std::unique_ptr<hx::test::RelayDevicePeer> echo;
  std::unique_ptr<hx::test::RelayDevicePeer> nodeClient;
  int echoes = 0;

  RelayBench() {
    relay.control({{"op", "configure"}, {"logRoutes", false}});
    const auto key = hx::crypto::P256PrivateKey::generate();
    host = std::make_shared<hx::RelayTransport>(
        loop,
        hx::RelayCredentials{.service = *hx::Url::parse(relay.origin()),
                             .device = hx::RelayDevice::make("Bench host", key.publicKey()),
                             .privateKey = key.rawRepresentation()},
        "desktop",
        hx::RelayTransport::Environment{
            .sockets = hx::net::makeWebSocketConnector(loop, relay.socketOptions())});
    host->onMessage = [this](const hx::RelayMessage& m) {
      if (m.type == "route") ++echoes;
    };
    host->start();
    if (!loop.runUntil([&] { return host->ready(); }, Seconds(20))) {
      throw std::runtime_error("the host did not sign in to the test relay");
    }
    const std::string hostID = host->credentials().device.id;
    echo = std::make_unique<hx::test::RelayDevicePeer>(relay, loop, "Echo");
    nodeClient = std::make_unique<hx::test::RelayDevicePeer>(relay, loop, "Node client");
    const std::pair<hx::test::RelayDevicePeer*, const char*> signIns[] = {
        {echo.get(), "chat"}, {nodeClient.get(), "files"}};
    for (const auto& [device, endpoint] : signIns) {
      relay.registerClient(*device, hostID);
      const hx::Json ready = device->request(
          {{"op", "connect"}, {"service", relay.origin()}, {"endpoint", endpoint}, {"hostID", hostID}});
      if (!ready.value("ready", false)) throw std::runtime_error("a device did not sign in");
    }
    echo->request({{"op", "echoRoutes"}, {"endpoint", "chat"}});
  }
};

RelayBench& bench() {
  static RelayBench shared;
  return shared;
}

void BM_RelayRoundTripFromTransport(benchmark::State& state) {
  RelayBench& b = bench();
  hx::RelayMessage route("route");
  route.to = b.echo->id();
  route.toEndpoint = "chat";
  route.payload = hx::randomBytes(kRoutedPayloadBytes);
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) {
    const int expected = b.echoes + 1;
    b.host->send(route);
    if (!b.loop.runUntil([&] { return b.echoes == expected; }, Seconds(10))) {
      state.SkipWithError("a round trip got no answer");
      break;
    }
  }
  const double cpu = processCpuSeconds() - cpuBefore;
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelayRoundTripFromTransport)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Each iteration is one batch of round trips made by the Node client; the
// time is the one it measured itself.
void BM_RelayRoundTripFromNodeClient(benchmark::State& state) {
  RelayBench& b = bench();
  double cpuMs = 0;
  for (auto _ : state) {
    const hx::Json answer = b.nodeClient->request({{"op", "roundTrips"},
                                                   {"endpoint", "files"},
                                                   {"to", b.echo->id()},
                                                   {"toEndpoint", "chat"},
                                                   {"count", kNodeRoundTripsPerBatch},
                                                   {"bytes", kRoutedPayloadBytes}});
    if (!answer.contains("elapsedMs")) {
      state.SkipWithError("the Node client's round trips failed");
      break;
    }
    state.SetIterationTime(answer.at("elapsedMs").get<double>() / 1000.0 / kNodeRoundTripsPerBatch);
    cpuMs += answer.at("cpuMs").get<double>();
  }
  state.counters["cpu_us_per_msg"] =
      cpuMs * 1000.0 / (static_cast<double>(state.iterations()) * kNodeRoundTripsPerBatch);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelayRoundTripFromNodeClient)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

}  // namespace
