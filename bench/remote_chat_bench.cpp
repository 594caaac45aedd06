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
//
// Counters are microseconds; the *_goal_met counters are 1 when the goal
// holds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/chatstore/chat_history_store.h"
#include "core/chat/chat_packet.h"
#include "core/codec/json_codec.h"
#include "platform/runtime/manual_event_loop.h"
#include "remote/chat/project_chat_client.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/relay/fake_websocket.h"
#include "tests/support/remote/project_chat_client_test_access.h"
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
    Access::hostCache(*client.chat).rooms = client.store().loadHost(kHost)->rooms;
    state.ResumeTiming();

    const auto start = Clock::now();
    client.chat->openChat(room.project, room.id, room.thread);
    while (client.chat->lines->size() <
           static_cast<std::size_t>(ProjectChatClient::kVisibleLimit)) {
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
    Access::mutateRoom(*client.chat, room);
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

}  // namespace
