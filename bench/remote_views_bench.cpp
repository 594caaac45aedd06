// The diff viewer from a patch text to its first painted viewport, beside a
// bare parse of the same text: a diff as large as the host's full-diff limit,
// as one long file and as 300 files, in both wrap modes; and scrolling a page
// of it, which parses nothing. Offscreen, fonts loaded before timing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QScrollBar>
#include <limits>
#include <memory>
#include <string>

#include "bench/offscreen_views_app.h"
#include "bench/synthetic_diff.h"
#include "core/git/git_diff_document.h"
#include "platform/runtime/manual_event_loop.h"
#include "remote/gitviews/chat_diff_content.h"
#include "remote/gitviews/qt/chat_diff_view.h"

namespace {

// The host's fullDiffLimit.
constexpr std::size_t diffBytes = 1843200;

// Lines of about 50 bytes, as git shows ordinary source.
constexpr std::string_view note = "step through the values";

// The limit's worth of diff as one file of about 37,000 lines, or as 300
// files (the fewest hunks per file that reach the limit within 300 files).
const std::string& diffFor(int files) {
  static const std::string one =
      hx::bench::syntheticDiff(diffBytes, std::numeric_limits<int>::max(), note);
  static const std::string many = [] {
    for (int hunks = 1;; ++hunks) {
      std::string text = hx::bench::syntheticDiff(diffBytes, hunks, note);
      std::size_t count = 0;
      for (std::size_t at = text.find("diff --git "); at != std::string::npos;
           at = text.find("\ndiff --git ", at + 1)) {
        ++count;
      }
      if (count <= 300) return text;
    }
  }();
  return files == 1 ? one : many;
}

// A viewer the size of a window, shown, with its fonts loaded by a first
// paint.
struct Viewer {
  Viewer() {
    view.resize(900, 1000);
    view.show();
    QApplication::processEvents();
    paint();
  }
  void paint() { view.viewport()->render(&image); }

  QApplication& app = hx::bench::offscreenViewsApplication();
  hx::ManualEventLoop loop;
  hx::ChatDiffView view{{}};
  QImage image{900, 1000, QImage::Format_RGB32};
};

void BM_BareParse(benchmark::State& state) {
  const std::string& text = diffFor(int(state.range(0)));
  for (auto _ : state) {
    auto document = hx::GitDiffDocument::parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_BareParse)->ArgName("files")->Arg(1)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_TextToFirstViewport(benchmark::State& state) {
  const std::string& text = diffFor(int(state.range(0)));
  const bool wrap = state.range(1) != 0;
  Viewer viewer;
  std::int64_t lines = 0;
  std::shared_ptr<hx::ChatDiffContent> content;
  // The patch arrives as a string of its own that the viewer takes over;
  // making that copy is the sender's cost, not the viewer's.
  std::string patch = text;
  for (auto _ : state) {
    content =
        hx::ChatDiffContent::create(viewer.loop, {.patch = std::move(patch), .wrapLines = wrap});
    viewer.view.setState(content->state());
    viewer.paint();
    state.PauseTiming();
    lines = 0;
    for (const auto& file : content->document().files) lines += std::int64_t(file.lines.size());
    // The next patch comes to a viewer that no longer holds this one; the
    // old one's teardown is not the new one's cost.
    viewer.view.setState({});
    content.reset();
    patch = text;
    state.ResumeTiming();
  }
  state.counters["lines"] = double(lines);
  state.counters["files"] = double(hx::GitDiffDocument::parse(text).files.size());
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_TextToFirstViewport)
    ->ArgNames({"files", "wrap"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({300, 1})
    ->Args({300, 0})
    ->Unit(benchmark::kMillisecond);

// A page down and its paint; the view-model is not asked for anything.
void BM_ScrollAPage(benchmark::State& state) {
  const std::string& text = diffFor(int(state.range(0)));
  Viewer viewer;
  auto content =
      hx::ChatDiffContent::create(viewer.loop, {.patch = text, .wrapLines = state.range(1) != 0});
  viewer.view.setState(content->state());
  QScrollBar* bar = viewer.view.verticalScrollBar();
  for (auto _ : state) {
    bar->setValue(bar->value() + bar->pageStep() > bar->maximum() ? 0
                                                                  : bar->value() + bar->pageStep());
    viewer.paint();
  }
}
BENCHMARK(BM_ScrollAPage)
    ->ArgNames({"files", "wrap"})
    ->Args({1, 1})
    ->Args({300, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
