// Parsing a large diff beside the least any reader of it must do: splitting
// the same text into lines.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "bench/synthetic_diff.h"
#include "core/git/git_diff_document.h"

namespace {

// About 1,800 KiB of git diff: files of four hunks.
const std::string& largeDiff() {
  static const std::string text = hx::bench::syntheticDiff(1800 * 1024, 4);
  return text;
}

void BM_ParseDiff1800KiB(benchmark::State& state) {
  const std::string& text = largeDiff();
  for (auto _ : state) {
    auto doc = hx::GitDiffDocument::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseDiff1800KiB)->Unit(benchmark::kMillisecond);

void BM_SplitLines1800KiB(benchmark::State& state) {
  const std::string& text = largeDiff();
  for (auto _ : state) {
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      lines.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SplitLines1800KiB)->Unit(benchmark::kMillisecond);

}  // namespace
