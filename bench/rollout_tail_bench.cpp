// The rollout tail watcher on real records (the rollout files Codex 0.169.0
// wrote in tests/data/codex/rollouts, repeated): a start that replays the
// last 512 KiB of a 1 MiB history of finished turns, then 16 MiB appended in
// 4 KiB writes (lines cut across writes) until a last marker line shows as an
// event. Beside it, in the same iteration, the floor: a bare read of the same
// bytes (the window and the appended ones), split at line feeds, every line
// parsed as JSON.
//
// Counters: watcher_ms and bare_ms per run and their ratio (goal: at most
// 1.5); last_over_first_tenth, the time the last tenth of the tail's events
// took over the first tenth's (goal: about 1, a flat cost per line).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/json_fwd.h"
#include "host/codex/state/rollout_tail_watcher.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHistoryBytes = 1 << 20;
constexpr std::size_t kTailBytes = 16 << 20;
constexpr std::size_t kWriteBytes = 4096;
const std::string kMarker = R"({"type":"event_msg","payload":{"type":"task_started","turn_id":"bench-end"}})" "\n";

std::string fixture(const std::string& name) {
  std::ifstream in(fs::path(HX_ROLLOUT_DATA) / name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Stream {
  std::string history;
  std::string tail;
};

const Stream& stream() {
  static const Stream s = [] {
    const std::string records = fixture("two-turns.jsonl") + fixture("interrupted.jsonl");
    Stream made;
    if (records.empty()) return made;
    while (made.history.size() < kHistoryBytes) made.history += records;
    while (made.tail.size() < kTailBytes) made.tail += records;
    made.tail += kMarker;
    return made;
  }();
  return s;
}

struct BenchFolder {
  BenchFolder() {
    std::string pattern = (fs::temp_directory_path() / "hx-rollout-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~BenchFolder() { fs::remove_all(path); }
  fs::path path;
};

double millisBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Reads [from, end of file) in 64 KiB reads, splits at line feeds and
// parses every line; the floor of what the watcher does with the bytes.
std::size_t bareReadSplitParse(const fs::path& path, std::size_t from) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string buffer;
  std::string piece(1 << 16, '\0');
  std::size_t objects = 0;
  off_t at = static_cast<off_t>(from);
  for (;;) {
    const ssize_t n = ::pread(fd, piece.data(), piece.size(), at);
    if (n <= 0) break;
    at += n;
    buffer.append(piece.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t lf = buffer.find('\n'); lf != std::string::npos; lf = buffer.find('\n', start)) {
      const hx::Json line = hx::Json::parse(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                            buffer.begin() + static_cast<std::ptrdiff_t>(lf), nullptr, false);
      if (line.is_object()) ++objects;
      start = lf + 1;
    }
    buffer.erase(0, start);
  }
  ::close(fd);
  return objects;
}

void BM_RolloutTailBesideBareParse(benchmark::State& state) {
  const Stream& s = stream();
  if (s.history.empty()) {
    state.SkipWithError("no rollout fixtures");
    return;
  }
  BenchFolder folder;
  const fs::path file = folder.path / "rollout.jsonl";
  double watcherMs = 0;
  double bareMs = 0;
  double flatness = 0;
  std::size_t tailEvents = 0;

  for (auto _ : state) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << s.history;

    std::mutex mutex;
    std::condition_variable ended;
    bool sawMarker = false;
    std::vector<Clock::time_point> stamps;
    stamps.reserve(1 << 20);
    const auto onEvent = [&](hx::RolloutTailWatcher::Event event) {
      const auto now = Clock::now();
      const auto* start = std::get_if<hx::RolloutTailWatcher::TaskStarted>(&event);
      std::lock_guard lock(mutex);
      stamps.push_back(now);
      if (start != nullptr && start->turnID == "bench-end") {
        sawMarker = true;
        ended.notify_all();
      }
    };

    const auto begin = Clock::now();
    hx::RolloutTailWatcher watcher("bench", file.string(), onEvent);
    std::promise<void> replayed;
    hx::RolloutTailWatcher::Seams seams;
    seams.afterStartSteps = [&replayed] { replayed.set_value(); };
    watcher.setSeams(std::move(seams));
    watcher.start();
    replayed.get_future().wait();
    std::size_t replayEvents = 0;
    {
      std::lock_guard lock(mutex);
      replayEvents = stamps.size();
    }

    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    for (std::size_t at = 0; at < s.tail.size(); at += kWriteBytes) {
      const std::size_t n = std::min(kWriteBytes, s.tail.size() - at);
      if (::write(fd, s.tail.data() + at, n) != static_cast<ssize_t>(n)) state.SkipWithError("write failed");
    }
    ::close(fd);
    {
      std::unique_lock lock(mutex);
      ended.wait(lock, [&] { return sawMarker; });
    }
    const auto end = Clock::now();

    const auto bareBegin = Clock::now();
    benchmark::DoNotOptimize(bareReadSplitParse(file, s.history.size() - hx::RolloutTailWatcher::kReplayWindow));
    const auto bareEnd = Clock::now();

    watcherMs += millisBetween(begin, end);
    bareMs += millisBetween(bareBegin, bareEnd);
    std::lock_guard lock(mutex);
    const std::size_t n = stamps.size() - replayEvents;
    const std::size_t tenth = n / 10;
    const auto first = stamps.begin() + static_cast<std::ptrdiff_t>(replayEvents);
    const double firstTenth = millisBetween(*first, *(first + static_cast<std::ptrdiff_t>(tenth)));
    const double lastTenth = millisBetween(*(stamps.end() - 1 - static_cast<std::ptrdiff_t>(tenth)), stamps.back());
    flatness += lastTenth / std::max(firstTenth, 1e-3);
    tailEvents = n;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["watcher_ms"] = watcherMs / runs;
  state.counters["bare_ms"] = bareMs / runs;
  state.counters["ratio"] = watcherMs / bareMs;
  state.counters["last_over_first_tenth"] = flatness / runs;
  state.counters["tail_events"] = static_cast<double>(tailEvents);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(s.tail.size() + hx::RolloutTailWatcher::kReplayWindow));
}
BENCHMARK(BM_RolloutTailBesideBareParse)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
