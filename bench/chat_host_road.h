#pragma once

// The host's stamped road of Codex answers, shared by the benchmarks that
// measure it: a scripted app-server (tests/support/codex/fake_app_server.mjs)
// writes completed agent messages of a running turn, each stamped with
// CLOCK_MONOTONIC as it is written; they cross the real broker, the chat
// host's event bridge and send, and a chat channel between two GStreamer
// engines to a device (relay session through the test relay). Beside it the
// raw chat channel between two engines, its packets stamped at send.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/chatrtc/chat_peer_channel.h"
#include "core/chat/chat_packet.h"
#include "core/codec/json_codec.h"
#include "host/chat/host_codex_broker_adapter.h"
#include "host/chat/project_chat_host.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "host/codex/state/studio_catalog_project.h"
#include "host/keychain/keychain_store.h"
#include "host/relay/desktop_host_service.h"
#include "platform/runtime/event_loop.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/chat/chat_device_peer.h"
#include "tests/support/chat/chat_relay_host.h"
#include "tests/support/relay/fake_relay.h"
#include "tests/support/temp_folder.h"

namespace hx::bench {

inline constexpr Seconds kRoadLimit{120};
// The thread the app-server streams.
inline constexpr const char* kRoadThread = "01a28428-df33-7120-a0a7-6be79f916c50";

inline std::int64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The CPU time the calling thread (the loop's) has used.
inline std::int64_t loopCpuNs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The CPU time of every thread of this process: the loop's and the engines'.
inline std::int64_t processCpuNs() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The decimal stamp at the start of `text`.
inline std::int64_t stampOf(std::string_view text) {
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

inline double percentileUs(std::vector<std::int64_t> ns, double fraction) {
  if (ns.empty()) return 0;
  const auto at =
      ns.begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(ns.size() - 1));
  std::nth_element(ns.begin(), at, ns.end());
  return static_cast<double>(*at) / 1000.0;
}

struct Burst {
  std::vector<std::int64_t> latencies;
  std::int64_t first = 0;
  std::int64_t last = 0;
  double packetsPerSecond() const {
    return last > first
               ? static_cast<double>(latencies.size()) * 1e9 / static_cast<double>(last - first)
               : 0;
  }
};

// The parameters of one burst of `count` completed agent messages of
// `bytes` characters in running turn `turn` of the road's thread, started by
// the burst unless it runs already.
inline Json messageBurst(int turn, int count, std::size_t bytes, bool startTurn = true) {
  return Json{{"threadId", kRoadThread},
              {"turnId", "turn-" + std::to_string(turn)},
              {"startTurn", startTurn},
              {"count", count},
              {"bytes", bytes}};
}

// The scripted app-server and the real broker on it, answering in `folder`;
// its owner stops the broker once the host that uses it is gone.
struct ScriptedCodex {
  test::FakeCodexSetup codex;
  std::shared_ptr<HostCodexBroker> broker;
  std::shared_ptr<CodexRPCTransport> transport;

  ScriptedCodex(EventLoop& loop, const std::filesystem::path& folder) : codex(folder) {
    codex.features("");
    codex.script(
        Json::array({Json{{"await", "initialize"}},
                     Json{{"reply", {{"result", {{"userAgent", "bench/0.169.0"}}}}}},
                     Json{{"await", "initialized"}}, Json{{"stampedBursts", "bench/burst"}}}));
    CodexFeatureProbe::forgetRemembered();
    HostCodexBroker::Options options;
    options.transportFactory =
        [&loop, where = folder.string()]() -> Task<std::shared_ptr<CodexRPCTransport>> {
      std::shared_ptr<CodexRPCConnection> connection = co_await CodexRPCConnection::launch(
          loop, test::fakeCodexCli().string(), test::terminalHelper().string(), where);
      co_await connection->initialize();
      co_return connection;
    };
    options.rolloutPathResolver = [](const std::string&) { return std::nullopt; };
    options.writerLockChecker = [](const std::string&) { return false; };
    broker = HostCodexBroker::create(loop, std::move(options));
  }

  // Connects to the app-server; the error, when it did not answer.
  std::string connect(EventLoop& loop) {
    try {
      transport = blockOn(loop, broker->ensureConnection());
      return {};
    } catch (const std::exception& e) {
      return std::string("no app-server: ") + e.what();
    }
  }

  // Asks the app-server for one burst; its answers follow on the road.
  TaskHandle ask(EventLoop& loop, Json params) const {
    return spawn(loop, "bench burst",
                 [carrier = transport, params = std::move(params)]() -> Task<void> {
                   RPCObject request{params};
                   co_await carrier->call("bench/burst", std::move(request));
                 });
  }
};

// The road ending in the chat tests' device: the loop, the two engines, and
// the host on the real broker inside the relay service with one paired
// device in a room of the streamed thread.
struct Road {
  test::FakeRelay relay;
  EventLoop loop;
  std::shared_ptr<webrtc::PeerConnectionFactory> hostFactory =
      webrtc::makeGstPeerConnectionFactory(loop);
  std::shared_ptr<webrtc::PeerConnectionFactory> deviceFactory =
      webrtc::makeGstPeerConnectionFactory(loop);
  test::TempFolder temp;
  ScriptedCodex codex{loop, temp.path()};
  KeychainStore keychain{temp.path()};
  PairingStore store{temp.path(), keychain};
  std::unique_ptr<test::ChatDevicePeer> device;
  std::shared_ptr<chat::ProjectChatHost> host;
  std::unique_ptr<DesktopHostService> service;
  std::vector<std::string> calls;
  const Uuid room = Uuid::random();
  std::string error;
  int turns = 0;

  Road() {
    relay.control({{"op", "configure"}, {"ice", Json::array()}});
    device = std::make_unique<test::ChatDevicePeer>(relay, loop, deviceFactory, "Phone",
                                                    temp.path() / "phone");
    device->keepRecords(false);
    store.save("host-trusted", TrustedKeys{{device->id(), device->relayPeer().publicKey()}});
    host = chat::ProjectChatHost::create(
        loop, {.factory = hostFactory,
               .shellHelper = test::terminalHelper(),
               .broker = std::make_shared<HostCodexBrokerAdapter>(codex.broker),
               .codexHome = temp.path() / "codex",
               .attachments = StudioChatAttachments{.downloads = temp.path() / "downloads",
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
    host->rebuildCatalog({StudioCatalogProject("bench", temp.path())});
    if (!host->joinOrCreateRoom(room, chat::ProjectChatHost::projectID(temp.path()), kRoadThread,
                                device->id(), "Bench")) {
      error = "room not made";
      return;
    }
    error = codex.connect(loop);
  }

  ~Road() {
    device.reset();
    if (service) service->stop();
    service.reset();
    host.reset();
    codex.broker->stop();
    loop.runUntilIdle();
  }

  // Asks the app-server for one burst and waits until the device has
  // `expected` stamps from it (or the limit passes).
  bool burst(Json params, std::size_t expected, Burst& out,
             const std::function<void(const ChatPacket&)>& read) {
    device->onPacket = read;
    TaskHandle asking = codex.ask(loop, std::move(params));
    const bool done = loop.runUntil([&] { return out.latencies.size() >= expected; }, kRoadLimit);
    device->onPacket = nullptr;
    return done;
  }

  // The reader of a burst of completed agent messages: every assistant line
  // the device decodes counts, from its stamp to now.
  static std::function<void(const ChatPacket&)> assistantLines(
      Burst& burst, std::optional<ChatPacket>* sample = nullptr) {
    return [&burst, sample](const ChatPacket& p) {
      if (p.kind != "lines" || !p.lines || p.lines->empty() || p.lines->front().role != "assistant")
        return;
      const std::int64_t now = monotonicNs();
      const std::int64_t stamp = stampOf(p.lines->front().text);
      if (burst.first == 0 || stamp < burst.first) burst.first = stamp;
      burst.latencies.push_back(now - stamp);
      burst.last = now;
      if (sample) *sample = p;
    };
  }
};

// The raw chat channel between two engines: "lines" packets like a sample
// the host sent, each stamped as it is sent, read back by the device as it
// decodes them.
struct RawChannel {
  EventLoop& loop;
  std::shared_ptr<ChatPeerChannel> device;
  std::shared_ptr<ChatPeerChannel> host;
  Burst* out = nullptr;
  bool open = false;

  RawChannel(EventLoop& on, const std::shared_ptr<webrtc::PeerConnectionFactory>& deviceFactory,
             const std::shared_ptr<webrtc::PeerConnectionFactory>& hostFactory)
      : loop(on) {
    const Uuid id = Uuid::random();
    device = ChatPeerChannel::make(loop, deviceFactory, id, true, {});
    host = ChatPeerChannel::make(loop, hostFactory, id, false, {});
    device->onSignal = [this](const ChatChannelSignal& s) {
      loop.post([this, s] { host->handleSignal(s); });
    };
    host->onSignal = [this](const ChatChannelSignal& s) {
      loop.post([this, s] { device->handleSignal(s); });
    };
    device->onMessage = [this](Bytes m) {
      const ChatPacket packet = ChatPacket::fromJson(
          parseJson(std::string_view(reinterpret_cast<const char*>(m.data()), m.size())));
      const std::int64_t now = monotonicNs();
      if (!out || !packet.lines || packet.lines->empty()) return;
      out->latencies.push_back(now - stampOf(packet.lines->front().text));
      out->last = now;
    };
    device->startOffer();
    open = loop.runUntil([&] { return device->isOpen() && host->isOpen(); }, Seconds(30));
  }
  ~RawChannel() {
    for (const auto& end : {device, host}) {
      end->onSignal = nullptr;
      end->onMessage = nullptr;
      end->close(false, std::nullopt);
    }
    loop.runUntilIdle();
  }

  // `sample` with a new request and a new stamp of the same length at the
  // start of its line, encoded.
  static std::string stamped(const ChatPacket& sample, std::int64_t stamp) {
    ChatPacket packet = sample;
    packet.request = Uuid::random();
    std::string& text = packet.lines->front().text;
    const std::string head = std::to_string(stamp);
    text.replace(0, std::min(head.size(), text.size()), head);
    return dumpJson(packet.toJson());
  }

  // Sends `count` stamped copies of `sample` as fast as the channel takes
  // them.
  bool run(int count, const ChatPacket& sample, Burst& burst) {
    out = &burst;
    bool sentAll = false;
    TaskHandle sender = spawn(loop, "raw lines", [&]() -> Task<void> {
      for (int i = 0; i < count; ++i) {
        const std::int64_t stamp = monotonicNs();
        if (i == 0) burst.first = stamp;
        const std::string encoded = stamped(sample, stamp);
        // The host's send: at once when small and nothing waits, else after
        // buffer space; a host that waits would too.
        if (!co_await host->waitForBufferSpace() || !host->send(bytesOf(encoded))) co_return;
      }
      sentAll = true;
    });
    const bool done = loop.runUntil(
        [&] { return burst.latencies.size() >= static_cast<std::size_t>(count); }, kRoadLimit);
    out = nullptr;
    return done && sentAll;
  }

  // Sends `count` stamped copies of `sample`, each only after the previous
  // one was decoded.
  bool runOneAtATime(int count, const ChatPacket& sample, Burst& burst) {
    out = &burst;
    bool done = true;
    for (int i = 0; i < count && done; ++i) {
      const std::int64_t stamp = monotonicNs();
      if (i == 0) burst.first = stamp;
      done = host->send(bytesOf(stamped(sample, stamp))) &&
             loop.runUntil([&] { return burst.latencies.size() > static_cast<std::size_t>(i); },
                           kRoadLimit);
    }
    out = nullptr;
    return done;
  }
};

}  // namespace hx::bench
