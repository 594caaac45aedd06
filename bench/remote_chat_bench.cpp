// The device's chat client on its own paths, each beside its bare
// counterpart in the same run:
//
// - Opening a stored room of 10,000 lines up to its first published window
//   (20 lines), beside ChatHistoryStore::loadRoom of the same room, which
//   reads the newest page too. Goal: at most 1.5 times the bare time plus
//   5 ms.
// - 10,000 "streamDelta" packets of one running turn through handlePacket
//   in the selected room, beside decoding the same packets alone: per
//   packet p50 and p95. Goal: p50 at most 3 times the decode's (the
//   debounced save stays off the per-packet path).
// - One answer at a time (the next written only once the previous is a
//   published line), from the scripted app-server's stamp through the real
//   broker, chat host, relay session and chat channel to the line the real
//   client publishes, beside the raw chat channel carrying the host's
//   packets one at a time: p50 and p95. Goal: road p50 at most the raw p50
//   plus 1 ms.
// - Reported, no goal: a burst of 1,000 answers on the same road ending in
//   the real client, beside the same road ending in the chat tests' device
//   (bench/chat_host_road.h): p50 and p95. A burst queues by design.
//
// Counters are microseconds; the *_goal_met counters are 1 when the goal
// holds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/chat_host_road.h"
#include "common/chatstore/chat_history_store.h"
#include "core/chat/chat_packet.h"
#include "core/codec/json_codec.h"
#include "host/chat/host_codex_broker_adapter.h"
#include "host/chat/project_chat_host.h"
#include "host/codex/state/studio_catalog_project.h"
#include "platform/runtime/manual_event_loop.h"
#include "remote/chat/project_chat_client.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/relay/fake_websocket.h"
#include "tests/support/remote/project_chat_client_test_access.h"
#include "tests/support/remote/remote_chat_road.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace hx;
using Access = ProjectChatClientTestAccess;
using Clock = std::chrono::steady_clock;

constexpr int kStoredLines = 10000;
constexpr int kDeltas = 10000;
constexpr const char* kHost = "bench-host";
constexpr const char* kThread = "thread-bench";
constexpr const char* kTurn = "turn-bench";

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  const auto at = values.begin() +
                  static_cast<std::ptrdiff_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

// A client with no computer answering, its store in a folder of its own.
struct Client {
  test::TempFolder temp;
  ManualEventLoop loop;
  std::shared_ptr<test::FakeWebSocketConnector> sockets =
      std::make_shared<test::FakeWebSocketConnector>(loop);
  std::shared_ptr<ProjectChatClient> chat;

  Client() {
    chat = ProjectChatClient::create(
        loop, {.store = store(),
               .voicePersistence = {.loadMode = [] { return VoiceProviderMode::codexSubscription; },
                                    .saveMode = [](VoiceProviderMode) {}},
               .environment = {.sockets = sockets, .random = [] { return 0.5; }},
               .factory = std::make_shared<test::FakePeerConnectionFactory>(loop),
               .tailscaleStatus = [] { return TailscaleStatus{}; }});
    Access::storageHostID(*chat) = kHost;
  }
  ~Client() {
    chat.reset();
    loop.runUntilIdle();
  }
  ChatHistoryStore store() const {
    return ChatHistoryStore(temp.path() / "ClientChats", temp.path() / "ClientAttachments");
  }
};

CachedChatRoom storedRoom(const Client& client) {
  CachedChatRoom room{
      .id = Uuid::random(), .project = "/src/app", .title = "Bench", .thread = kThread};
  for (int i = 0; i < kStoredLines; ++i) {
    room.lines.push_back(
        ChatLine{.id = Uuid::random(),
                 .role = i % 2 == 0 ? "user" : "assistant",
                 .text = "Line " + std::to_string(i) + std::string(80, 'x'),
                 .date = WallTime::fromReferenceSeconds(1000 + i),
                 .origin = i % 2 == 0 ? MessageOrigin::client : MessageOrigin::host});
  }
  room.updatedAt = room.lines.back().date;
  client.store().saveRoom(room, kHost, std::nullopt, false);
  CachedChatHost host;
  host.rooms.push_back({.id = room.id,
                        .project = room.project,
                        .title = room.title,
                        .thread = room.thread,
                        .updatedAt = room.updatedAt});
  client.store().saveHost(host, kHost);
  return room;
}

void BM_OpenStoredRoom(benchmark::State& state) {
  std::vector<double> opened;
  std::vector<double> bare;
  for (auto _ : state) {
    state.PauseTiming();
    Client client;
    const CachedChatRoom room = storedRoom(client);
    client.chat->roomRegistry().index().rooms = client.store().loadHost(kHost)->rooms;
    state.ResumeTiming();

    const auto start = Clock::now();
    client.chat->opening().openChat(room.project, room.id, room.thread);
    while (client.chat->lines->size() <
           static_cast<std::size_t>(ChatHistoryWindow::kVisibleLimit)) {
      client.loop.advance(Seconds(0));
    }
    opened.push_back(microseconds(Clock::now() - start));

    const auto bareStart = Clock::now();
    const auto loaded = client.store().loadRoom(room.id, kHost);
    benchmark::DoNotOptimize(loaded);
    bare.push_back(microseconds(Clock::now() - bareStart));
  }
  const double open = percentile(opened, 0.5);
  const double load = percentile(bare, 0.5);
  state.counters["open_p50_us"] = open;
  state.counters["bare_load_p50_us"] = load;
  state.counters["open_goal_met"] = open <= 1.5 * load + 5000 ? 1 : 0;
}
BENCHMARK(BM_OpenStoredRoom)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_StreamDeltasInTheSelectedRoom(benchmark::State& state) {
  std::vector<std::string> encoded;
  for (int i = 0; i < kDeltas; ++i) {
    ChatPacket packet{.kind = "streamDelta"};
    packet.project = "/src/app";
    packet.thread = kThread;
    packet.streamDelta =
        ChatStreamDeltaPayload{.turnID = kTurn,
                               .itemID = "msg_1",
                               .target = ChatStreamDeltaPayload::Target::finalMessage,
                               .delta = "word" + std::to_string(i) + " "};
    encoded.push_back(packet.toJson().dump());
  }
  std::vector<double> handled;
  std::vector<double> decoded;
  for (auto _ : state) {
    state.PauseTiming();
    Client client;
    CachedChatRoom room{
        .id = Uuid::random(), .project = "/src/app", .title = "Bench", .thread = kThread};
    client.chat->roomRegistry().mutate(room);
    Access::enterRoom(*client.chat, room);
    client.chat->runningThreadIDs.modify([](auto& ids) { ids.insert(kThread); });
    state.ResumeTiming();
    for (const std::string& text : encoded) {
      const auto start = Clock::now();
      ChatPacket packet = ChatPacket::fromJson(parseJson(text));
      const auto decodedAt = Clock::now();
      client.chat->handlePacket(packet);
      const auto end = Clock::now();
      decoded.push_back(microseconds(decodedAt - start));
      handled.push_back(microseconds(end - decodedAt));
    }
  }
  const double p50 = percentile(handled, 0.5);
  const double decode50 = percentile(decoded, 0.5);
  state.counters["handle_p50_us"] = p50;
  state.counters["handle_p95_us"] = percentile(handled, 0.95);
  state.counters["decode_p50_us"] = decode50;
  state.counters["decode_p95_us"] = percentile(decoded, 0.95);
  state.counters["delta_goal_met"] = p50 <= 3 * decode50 ? 1 : 0;
}
BENCHMARK(BM_StreamDeltasInTheSelectedRoom)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kAnswersOneAtATime = 200;
constexpr int kBurstAnswers = 1000;
constexpr std::size_t kAnswerBytes = 256;

// The road of the chat tests' device, shared by the figures below.
bench::Road& deviceRoad() {
  static bench::Road shared;
  return shared;
}

// The same stamped road on the same loop, ending in the real client: its
// own scripted app-server and broker under the real chat host, and a client
// paired by link as HalvixRemote pairs, in a room of the streamed thread.
struct ClientRoad {
  EventLoop& loop;
  test::TempFolder temp;
  bench::ScriptedCodex codex;
  std::unique_ptr<test::RemoteChatRoad> road;
  std::shared_ptr<ProjectChatClient> chat;
  const Uuid room = Uuid::random();
  std::string error;
  int turns = 0;
  // Where the published assistant lines' stamps go, when set.
  bench::Burst* out = nullptr;
  std::int64_t lastStamp = 0;

  explicit ClientRoad(EventLoop& on) : loop(on), codex(on, temp.path()) {
    try {
      road = std::make_unique<test::RemoteChatRoad>(
          loop, test::RemoteChatRoad::Options{
                    .broker = std::make_shared<HostCodexBrokerAdapter>(codex.broker),
                    .codexHome = temp.path() / "codex",
                    .shellHelper = test::terminalHelper()});
      road->host().rebuildCatalog({StudioCatalogProject("bench", temp.path())});
      test::RemoteChatRoad::Client& phone = road->pairClient("Phone");
      // No record of the packets: the client alone decodes them.
      phone.chat->didConnect = nullptr;
      chat = phone.chat;
      if (!road->connect(phone)) {
        error = "client not connected: " + chat->status.get();
        return;
      }
    } catch (const std::exception& e) {
      error = e.what();
      return;
    }
    const std::string project = chat::ProjectChatHost::projectID(temp.path());
    if (road->host().sessions().size() != 1 ||
        !road->host().joinOrCreateRoom(room, project, bench::kRoadThread,
                                       road->host().sessions().begin()->first, "Bench")) {
      error = "room not made";
      return;
    }
    if (!road->waitFor([&] { return !chat->projects->empty(); }, Seconds(20))) {
      error = "no catalog";
      return;
    }
    chat->opening().openChat(project, room, bench::kRoadThread);
    chat->onChange = [this] { readPublished(); };
    error = codex.connect(loop);
  }
  ~ClientRoad() {
    if (chat) chat->onChange = nullptr;
    road.reset();
    codex.broker->stop();
    loop.runUntilIdle();
  }

  // The assistant lines published since the last look, newest last; their
  // stamps grow, so the look ends at the first line seen before.
  void readPublished() {
    if (!out) return;
    const std::int64_t now = bench::monotonicNs();
    const std::vector<ChatLine>& lines = chat->lines.get();
    std::int64_t newest = lastStamp;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      if (line->role != "assistant") continue;
      const std::int64_t stamp = bench::stampOf(line->text);
      if (stamp <= lastStamp) break;
      newest = std::max(newest, stamp);
      if (out->first == 0 || stamp < out->first) out->first = stamp;
      out->latencies.push_back(now - stamp);
      out->last = now;
    }
    lastStamp = newest;
  }

  // Asks for one burst and waits until `expected` of its lines are published.
  bool burst(Json params, std::size_t expected, bench::Burst& into) {
    out = &into;
    TaskHandle asking = codex.ask(loop, std::move(params));
    const bool done =
        loop.runUntil([&] { return into.latencies.size() >= expected; }, bench::kRoadLimit);
    out = nullptr;
    return done;
  }
};

ClientRoad& clientRoad() {
  static ClientRoad shared(deviceRoad().loop);
  return shared;
}

// Both roads up, or why not.
std::string roadsError() {
  if (!deviceRoad().error.empty()) return deviceRoad().error;
  return clientRoad().error;
}

void BM_OneAnswerAtATimeToThePublishedLine(benchmark::State& state) {
  if (const std::string error = roadsError(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  bench::Road& device = deviceRoad();
  ClientRoad& client = clientRoad();
  static bench::RawChannel raw(device.loop, device.deviceFactory, device.hostFactory);
  if (!raw.open) {
    state.SkipWithError("raw chat channel did not open");
    return;
  }
  // One packet of the host's for the raw channel to carry.
  bench::Burst sampled;
  std::optional<ChatPacket> sample;
  if (!device.burst(bench::messageBurst(++device.turns, 1, kAnswerBytes), 1, sampled,
                    bench::Road::assistantLines(sampled, &sample)) ||
      !sample) {
    state.SkipWithError("the host's line did not arrive");
    return;
  }
  bench::Burst roadTotal;
  bench::Burst rawTotal;
  for (auto _ : state) {
    const int turn = ++client.turns;
    for (int i = 0; i < kAnswersOneAtATime; ++i) {
      if (!client.burst(bench::messageBurst(turn, 1, kAnswerBytes, i == 0),
                        static_cast<std::size_t>(i) + 1, roadTotal)) {
        state.SkipWithError("the answer was not published");
        return;
      }
    }
    if (!raw.runOneAtATime(kAnswersOneAtATime, *sample, rawTotal)) {
      state.SkipWithError("raw packets did not arrive");
      return;
    }
  }
  const double roadP50 = bench::percentileUs(roadTotal.latencies, 0.5);
  const double rawP50 = bench::percentileUs(rawTotal.latencies, 0.5);
  state.counters["road_p50_us"] = roadP50;
  state.counters["road_p95_us"] = bench::percentileUs(roadTotal.latencies, 0.95);
  state.counters["raw_p50_us"] = rawP50;
  state.counters["raw_p95_us"] = bench::percentileUs(rawTotal.latencies, 0.95);
  state.counters["one_at_a_time_goal_met"] = roadP50 <= rawP50 + 1000 ? 1 : 0;
}
BENCHMARK(BM_OneAnswerAtATimeToThePublishedLine)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_AnswerBurstToTheClientBesideTheDevice(benchmark::State& state) {
  if (const std::string error = roadsError(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  bench::Road& device = deviceRoad();
  ClientRoad& client = clientRoad();
  bench::Burst clientTotal;
  bench::Burst deviceTotal;
  for (auto _ : state) {
    bench::Burst clientBurst;
    bench::Burst deviceBurst;
    if (!client.burst(bench::messageBurst(++client.turns, kBurstAnswers, kAnswerBytes),
                      kBurstAnswers, clientBurst) ||
        !device.burst(bench::messageBurst(++device.turns, kBurstAnswers, kAnswerBytes),
                      kBurstAnswers, deviceBurst, bench::Road::assistantLines(deviceBurst))) {
      state.SkipWithError("the burst did not arrive");
      return;
    }
    clientTotal.latencies.insert(clientTotal.latencies.end(), clientBurst.latencies.begin(),
                                 clientBurst.latencies.end());
    deviceTotal.latencies.insert(deviceTotal.latencies.end(), deviceBurst.latencies.begin(),
                                 deviceBurst.latencies.end());
  }
  state.counters["client_p50_us"] = bench::percentileUs(clientTotal.latencies, 0.5);
  state.counters["client_p95_us"] = bench::percentileUs(clientTotal.latencies, 0.95);
  state.counters["device_p50_us"] = bench::percentileUs(deviceTotal.latencies, 0.5);
  state.counters["device_p95_us"] = bench::percentileUs(deviceTotal.latencies, 0.95);
}
BENCHMARK(BM_AnswerBurstToTheClientBesideTheDevice)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
