// The thread snapshot parser on a Codex thread of 10,000 items (1,000 turns
// of a user message, commentary, reasoning, commands, a file change and a
// final answer, with item times as the app-server writes them), read from
// its JSON text, beside nlohmann reading the same text: the floor the
// parser's walk, trace building and line making add to.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "host/codex/cli/studio_cli_thread_snapshot.h"

namespace {

using hx::Json;

constexpr int kTurns = 1000;

std::string threadText() {
  Json turns = Json::array();
  std::int64_t t = 1'760'000'000'000;
  for (int n = 0; n < kTurns; ++n) {
    const std::string id = "turn-" + std::to_string(n);
    Json items = Json::array();
    auto timed = [&](Json item) {
      item["startedAtMs"] = t += 100;
      item["completedAtMs"] = t += 100;
      items.push_back(std::move(item));
    };
    timed({{"type", "userMessage"}, {"id", id + "-u"}, {"content", {{{"type", "text"}, {"text", "Please fix the failing test in the parser module."}}}}});
    timed({{"type", "agentMessage"}, {"id", id + "-c"}, {"phase", "commentary"}, {"text", "**Looking** at the test output first."}});
    timed({{"type", "reasoning"}, {"id", id + "-r"}, {"summary", {"Checking the failing assertion"}}, {"content", Json::array()}});
    for (int c = 0; c < 4; ++c)
      timed({{"type", "commandExecution"}, {"id", id + "-x" + std::to_string(c)}, {"command", "cargo test parser"},
             {"cwd", "/work/project"}, {"status", "completed"}, {"exitCode", 0}, {"durationMs", 1200},
             {"aggregatedOutput", std::string(400, 'o') + "\ntest result: ok. 12 passed"}});
    timed({{"type", "fileChange"}, {"id", id + "-f"}, {"status", "completed"},
           {"changes", {{{"path", "src/parser.rs"}, {"kind", {{"type", "update"}}}, {"diff", "@@ -1,2 +1,2 @@\n-old line\n+new line\n context\n"}}}}});
    timed({{"type", "agentMessage"}, {"id", id + "-a"}, {"phase", "final_answer"}, {"text", "Fixed: the parser now accepts trailing commas. All 12 tests pass."}});
    turns.push_back({{"id", id}, {"status", "completed"}, {"startedAtMs", t - 1800}, {"completedAtMs", t + 1}, {"items", items}});
  }
  return Json({{"id", "thr"}, {"name", "Parser fixes"}, {"createdAtMs", 1'760'000'000'000}, {"turns", turns}}).dump();
}

const std::string& text() {
  static const std::string value = threadText();
  return value;
}

void BM_NlohmannReadsThread(benchmark::State& state) {
  for (auto _ : state) {
    Json thread = Json::parse(text());
    benchmark::DoNotOptimize(thread);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_NlohmannReadsThread)->Unit(benchmark::kMillisecond);

void BM_ParseThreadSnapshot(benchmark::State& state) {
  const hx::StudioCLIThreadSnapshot::Sources sources{.threadUpdatedAtMs = {}, .turnPatch = {}, .nowMs = [] { return std::int64_t{0}; }};
  for (auto _ : state) {
    Json thread = Json::parse(text());
    hx::StudioCLIThreadSnapshot snapshot = hx::StudioCLIThreadSnapshot::parse(thread, "thr", true, true, sources);
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ParseThreadSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
