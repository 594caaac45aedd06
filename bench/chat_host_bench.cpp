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

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "host/chat/host_codex_broker_adapter.h"
#include "host/chat/project_chat_host.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "host/keychain/keychain_store.h"
#include "host/relay/desktop_host_service.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/chat/chat_device_peer.h"
#include "tests/support/chat/chat_relay_host.h"
#include "tests/support/library_leak_suppressions.h"
#include "tests/support/relay/fake_relay.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace hx;
using chat::ProjectChatHost;

constexpr int kMessages = 1000;
constexpr std::size_t kTextBytes = 256;
constexpr int kDeltas = 2000;
constexpr Seconds kLimit{120};

std::int64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The decimal stamp at the start of `text`, up to `end`.
std::int64_t stampOf(std::string_view text) {
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

double percentileUs(std::vector<std::int64_t> ns, double fraction) {
  if (ns.empty()) return 0;
  const auto at = ns.begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(ns.size() - 1));
  std::nth_element(ns.begin(), at, ns.end());
  return static_cast<double>(*at) / 1000.0;
}

struct Burst {
  std::vector<std::int64_t> latencies;
  std::int64_t first = 0;
  std::int64_t last = 0;
  double packetsPerSecond() const {
    return last > first ? static_cast<double>(latencies.size()) * 1e9 / static_cast<double>(last - first) : 0;
  }
};

// Everything both halves share: the loop, the two engines, and the host on
// the real broker inside the relay service with one paired device.
struct Road {
  test::FakeRelay relay;
  EventLoop loop;
  std::shared_ptr<webrtc::PeerConnectionFactory> hostFactory = webrtc::makeGstPeerConnectionFactory(loop);
  std::shared_ptr<webrtc::PeerConnectionFactory> deviceFactory = webrtc::makeGstPeerConnectionFactory(loop);
  test::TempFolder temp;
  test::FakeCodexSetup codex{temp.path()};
  KeychainStore keychain{temp.path()};
  PairingStore store{temp.path(), keychain};
  std::unique_ptr<test::ChatDevicePeer> device;
  std::shared_ptr<HostCodexBroker> broker;
  std::shared_ptr<ProjectChatHost> host;
  std::unique_ptr<DesktopHostService> service;
  std::vector<std::string> calls;
  const Uuid room = Uuid::random();
  const std::string thread = "01a28428-df33-7120-a0a7-6be79f916c50";
  std::string error;

  Road() {
    relay.control({{"op", "configure"}, {"ice", Json::array()}});
    codex.features("");
    codex.script(Json::array({Json{{"await", "initialize"}},
                              Json{{"reply", {{"result", {{"userAgent", "bench/0.169.0"}}}}}},
                              Json{{"await", "initialized"}},
                              Json{{"stampedBursts", "bench/burst"}}}));
    CodexFeatureProbe::forgetRemembered();
    device = std::make_unique<test::ChatDevicePeer>(relay, loop, deviceFactory, "Phone", temp.path() / "phone");
    device->keepRecords(false);
    store.save("host-trusted", TrustedKeys{{device->id(), device->relayPeer().publicKey()}});

    HostCodexBroker::Options options;
    const std::string folder = temp.path().string();
    options.transportFactory = [this, folder]() -> Task<std::shared_ptr<CodexRPCTransport>> {
      std::shared_ptr<CodexRPCConnection> connection = co_await CodexRPCConnection::launch(
          loop, test::fakeCodexCli().string(), test::terminalHelper().string(), folder);
      co_await connection->initialize();
      co_return connection;
    };
    options.rolloutPathResolver = [](const std::string&) { return std::nullopt; };
    options.writerLockChecker = [](const std::string&) { return false; };
    broker = HostCodexBroker::create(loop, std::move(options));
    host = ProjectChatHost::create(loop, {.factory = hostFactory,
                                          .shellHelper = test::terminalHelper(),
                                          .broker = std::make_shared<HostCodexBrokerAdapter>(broker),
                                          .codexHome = temp.path() / "codex",
                                          .attachments = StudioChatAttachments{
                                              .downloads = temp.path() / "downloads",
                                              .index = temp.path() / "attachments"}});
    service = test::makeChatRelayService(loop, relay, store, host, calls);
    service->start();
    service->bindChatTransport();
    if (!loop.runUntil([&] { return service->transport()->ready(); }, Seconds(20))) {
      error = "relay not ready";
      return;
    }
    const RelayDevice& hostDevice = service->transport()->credentials().device;
    relay.registerClient(device->relayPeer(), hostDevice.id);
    if (!device->connect(hostDevice) ||
        !loop.runUntil([&] { return host->sessions().contains(device->id()); }, Seconds(20))) {
      error = "chat session did not open";
      return;
    }
    if (!test::openChannelToHost(*device, *host)) {
      error = "chat channel did not open";
      return;
    }
    // The device's room shows the thread the app-server streams.
    host->rebuildCatalog({StudioCatalogProject("bench", temp.path())});
    if (!host->joinOrCreateRoom(room, ProjectChatHost::projectID(temp.path()), thread, device->id(), "Bench")) {
      error = "room not made";
      return;
    }
    try {
      transport = blockOn(loop, broker->ensureConnection());
    } catch (const std::exception& e) {
      error = std::string("no app-server: ") + e.what();
    }
  }

  ~Road() {
    device.reset();
    if (service) service->stop();
    service.reset();
    host.reset();
    if (broker) broker->stop();
    loop.runUntilIdle();
  }

  // Asks the app-server for one burst and waits until the device has
  // `expected` stamps from it (or the limit passes).
  bool burst(Json params, std::size_t expected, Burst& out, const std::function<void(const ChatPacket&)>& read) {
    device->onPacket = read;
    const std::shared_ptr<CodexRPCTransport> carrier = transport;
    TaskHandle asking = spawn(loop, "bench burst", [carrier, params]() -> Task<void> {
      RPCObject request{params};
      co_await carrier->call("bench/burst", std::move(request));
    });
    const bool done = loop.runUntil([&] { return out.latencies.size() >= expected; }, kLimit);
    device->onPacket = nullptr;
    return done;
  }

  std::shared_ptr<CodexRPCTransport> transport;
  int turns = 0;
};

Road& road() {
  static Road shared;
  return shared;
}

// The raw chat channel between the same two engines: "lines" packets of the
// same size, each stamped as it is sent, read back by the device as it
// decodes them.
struct RawChannel {
  std::shared_ptr<ChatPeerChannel> device;
  std::shared_ptr<ChatPeerChannel> host;
  Burst* out = nullptr;
  bool open = false;

  RawChannel() {
    Road& r = road();
    const Uuid id = Uuid::random();
    device = ChatPeerChannel::make(r.loop, r.deviceFactory, id, true, {});
    host = ChatPeerChannel::make(r.loop, r.hostFactory, id, false, {});
    device->onSignal = [this, &r](const ChatChannelSignal& s) { r.loop.post([this, s] { host->handleSignal(s); }); };
    host->onSignal = [this, &r](const ChatChannelSignal& s) { r.loop.post([this, s] { device->handleSignal(s); }); };
    device->onMessage = [this](Bytes m) {
      const ChatPacket packet =
          ChatPacket::fromJson(parseJson(std::string_view(reinterpret_cast<const char*>(m.data()), m.size())));
      const std::int64_t now = monotonicNs();
      if (!out || !packet.lines || packet.lines->empty()) return;
      out->latencies.push_back(now - stampOf(packet.lines->front().text));
      out->last = now;
    };
    device->startOffer();
    open = r.loop.runUntil([&] { return device->isOpen() && host->isOpen(); }, Seconds(30));
  }
  ~RawChannel() {
    for (const auto& end : {device, host}) {
      end->onSignal = nullptr;
      end->onMessage = nullptr;
      end->close(false, std::nullopt);
    }
    road().loop.runUntilIdle();
  }

  // Sends `count` copies of `sample` (a "lines" packet the host sent), each
  // with a new stamp of the same length at the start of its line.
  bool run(int count, const ChatPacket& sample, Burst& burst) {
    Road& r = road();
    out = &burst;
    bool sentAll = false;
    TaskHandle sender = spawn(r.loop, "raw lines", [&]() -> Task<void> {
      for (int i = 0; i < count; ++i) {
        ChatPacket packet = sample;
        packet.request = Uuid::random();
        const std::int64_t stamp = monotonicNs();
        if (i == 0) burst.first = stamp;
        std::string& text = packet.lines->front().text;
        const std::string head = std::to_string(stamp);
        text.replace(0, std::min(head.size(), text.size()), head);
        const std::string encoded = dumpJson(packet.toJson());
        // The host's send: at once when small and nothing waits, else after
        // buffer space; a host that waits would too.
        if (!co_await host->waitForBufferSpace() || !host->send(bytesOf(encoded))) co_return;
      }
      sentAll = true;
    });
    const bool done = r.loop.runUntil([&] { return burst.latencies.size() >= static_cast<std::size_t>(count); }, kLimit);
    out = nullptr;
    return done && sentAll;
  }
};

void BM_HostRoadLinesBesideRawChannel(benchmark::State& state) {
  Road& r = road();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  static RawChannel raw;
  if (!raw.open) {
    state.SkipWithError("raw chat channel did not open");
    return;
  }
  Burst roadTotal;
  Burst rawTotal;
  double roadRate = 0;
  double rawRate = 0;
  for (auto _ : state) {
    Burst roadBurst;
    std::optional<ChatPacket> sample;
    const std::string turn = "turn-" + std::to_string(++r.turns);
    const Json params{{"threadId", r.thread}, {"turnId", turn}, {"startTurn", true},
                      {"count", kMessages}, {"bytes", kTextBytes}};
    const bool arrived = r.burst(params, kMessages, roadBurst, [&](const ChatPacket& p) {
      if (p.kind != "lines" || !p.lines || p.lines->empty() || p.lines->front().role != "assistant") return;
      const std::int64_t now = monotonicNs();
      const std::int64_t stamp = stampOf(p.lines->front().text);
      if (roadBurst.first == 0 || stamp < roadBurst.first) roadBurst.first = stamp;
      roadBurst.latencies.push_back(now - stamp);
      roadBurst.last = now;
      sample = p;
    });
    if (!arrived || !sample) {
      state.SkipWithError("the host's lines did not arrive");
      return;
    }
    // The same packets, stamped at send, on the bare channel.
    Burst rawBurst;
    if (!raw.run(kMessages, *sample, rawBurst)) {
      state.SkipWithError("raw packets did not arrive");
      return;
    }
    roadRate += roadBurst.packetsPerSecond();
    rawRate += rawBurst.packetsPerSecond();
    roadTotal.latencies.insert(roadTotal.latencies.end(), roadBurst.latencies.begin(), roadBurst.latencies.end());
    rawTotal.latencies.insert(rawTotal.latencies.end(), rawBurst.latencies.begin(), rawBurst.latencies.end());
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
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_HostRoadLinesBesideRawChannel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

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
    const Json params{{"threadId", r.thread}, {"turnId", turn}, {"startTurn", true},
                      {"count", kDeltas},     {"delta", true},  {"itemId", "msg_" + turn}};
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
