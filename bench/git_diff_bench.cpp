// Parsing a large diff beside the least any reader of it must do: splitting
// the same text into lines.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/git/git_diff_document.h"

namespace {

// About 1,800 KiB of git diff: files of a few hunks, each a mix of context,
// removed and added lines of ordinary source length.
const std::string& largeDiff() {
  static const std::string text = [] {
    std::string out;
    for (int file = 0; out.size() < 1800 * 1024; ++file) {
      const std::string path =
          "src/module" + std::to_string(file % 40) + "/file" + std::to_string(file) + ".cpp";
      out += "diff --git a/" + path + " b/" + path + "\nindex 83db48f..bf269f4 100644\n--- a/" +
             path + "\n+++ b/" + path + "\n";
      for (int hunk = 0; hunk < 4; ++hunk) {
        const int start = 10 + hunk * 40;
        out += "@@ -" + std::to_string(start) + ",12 +" + std::to_string(start) + ",13 @@ void f" +
               std::to_string(hunk) + "()\n";
        for (int line = 0; line < 12; ++line) {
          const std::string body =
              "  value = compute(value, " + std::to_string(line) + ");  // step\n";
          out += (line % 4 == 1 ? "-" : " ") + body;
          if (line % 4 == 1) out += "+" + body.substr(0, body.size() - 1) + " updated\n";
        }
        out += "+  return value;\n";
      }
    }
    return out;
  }();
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
