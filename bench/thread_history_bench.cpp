// A thread of 2,000 turns (a question, a trace of three tool steps and an
// answer each) turned into the "threadDelta" packets a device gets: turn
// selection, chat lines, batches and each packet's JSON text. Beside it, the
// floor: the same lines, already built, written as one plain JSON array.
// Goal: at most three times the floor.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/chat/chat_packet.h"
#include "core/codec/json_codec.h"
#include "host/chat/thread_history_batches.h"

namespace {

namespace Batches = hx::chat::ThreadHistoryBatches;
using Snapshot = hx::StudioCLIThreadSnapshot;

constexpr int kTurns = 2000;
const std::string kThread = "0199a0c2-0000-7000-8000-000000000001";

Snapshot bigThread() {
  Snapshot snapshot;
  snapshot.title = "A long conversation";
  const std::string answer(300, 'a');
  for (int t = 0; t < kTurns; ++t) {
    Snapshot::Turn turn;
    turn.id = "turn-" + std::to_string(t);
    turn.startedAtMs = 1700000000000 + t * 10000;
    turn.completedAtMs = turn.startedAtMs + 5000;
    turn.finishedStatus = "completed";
    Snapshot::LineItem question{.role = "user", .text = "Question number " + std::to_string(t) + "?"};
    question.timestampMs = turn.startedAtMs;
    hx::ChatTurnTrace trace{.turnID = turn.id};
    for (int s = 0; s < 3; ++s) {
      trace.steps.push_back(hx::ChatTraceStep{.id = "step-" + std::to_string(s),
                                              .kind = hx::ChatTraceStepKind::commandExecution,
                                              .title = "ls -la src/" + std::to_string(s),
                                              .detail = std::string(200, 'd')});
    }
    Snapshot::LineItem traced{.role = "trace", .text = "Ran 3 commands", .sequence = 1, .turnTrace = trace};
    traced.timestampMs = turn.startedAtMs + 1000;
    Snapshot::LineItem reply{.role = "assistant", .text = answer, .sequence = 2};
    reply.timestampMs = turn.completedAtMs;
    turn.items = {question, traced, reply};
    snapshot.turns.push_back(std::move(turn));
  }
  return snapshot;
}

void BM_HistoryToThreadDeltaPackets(benchmark::State& state) {
  const Snapshot snapshot = bigThread();
  const hx::Uuid request = hx::Uuid::random();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // From the first turn on: every turn is sent.
    std::vector<hx::ChatLine> lines;
    for (const Batches::Turn* turn : Batches::selectTurns(snapshot, false, snapshot.turns.front().id, std::nullopt)) {
      for (const Batches::LineItem& item : turn->items) {
        lines.push_back(Batches::historyLine(item, kThread, turn->id, false, std::nullopt));
      }
    }
    std::size_t begin = 0;
    for (const std::size_t end : Batches::batchEnds(lines)) {
      hx::ChatPacket packet{.kind = "threadDelta"};
      packet.thread = kThread;
      packet.syncRequestID = request;
      packet.hasMoreHistory = end != lines.size();
      packet.lines = std::vector<hx::ChatLine>(lines.begin() + static_cast<std::ptrdiff_t>(begin),
                                               lines.begin() + static_cast<std::ptrdiff_t>(end));
      begin = end;
      bytes += packet.toJson().dump().size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * kTurns * 3);
}
BENCHMARK(BM_HistoryToThreadDeltaPackets)->Unit(benchmark::kMillisecond);

void BM_SameLinesAsPlainJson(benchmark::State& state) {
  const Snapshot snapshot = bigThread();
  std::vector<hx::ChatLine> lines;
  for (const auto& turn : snapshot.turns) {
    for (const auto& item : turn.items) lines.push_back(Batches::historyLine(item, kThread, turn.id, false, std::nullopt));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    hx::Json array = hx::Json::array();
    for (const hx::ChatLine& line : lines) array.push_back(line.toJson());
    bytes += array.dump().size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * kTurns * 3);
}
BENCHMARK(BM_SameLinesAsPlainJson)->Unit(benchmark::kMillisecond);

}  // namespace
