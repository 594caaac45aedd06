// The git panel's change lists for a status of 5,000 changed files, each
// changed on both sides: both lists' folder-tree rows as the view-model
// gives them, alone and through the window's first paint, beside the bare
// tree build and flattening of the same entries. Each iteration runs both,
// one after the other, so a busy machine weighs on both alike; "layer
// ratio" is the layer's time over the bare one's. Offscreen, fonts loaded
// before timing.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench/offscreen_views_app.h"
#include "core/git/git_file_tree_node.h"
#include "remote/gitviews/chat_git_view.h"
#include "remote/gitviews/qt/chat_git_window.h"

namespace {

constexpr int changedFiles = 5000;

// Folders two and three deep, as a source tree has them.
const hx::GitRepoStatusSnapshot& bigStatus() {
  static const hx::GitRepoStatusSnapshot status = [] {
    hx::GitRepoStatusSnapshot made{.name = "halvix", .branch = "main", .isRoot = true};
    for (int i = 0; i < changedFiles; ++i) {
      std::string path = "src/module" + std::to_string(i / 100) + "/";
      if (i % 3 != 0) path += "part" + std::to_string(i % 7) + "/";
      path += "file" + std::to_string(i) + ".cpp";
      made.files.push_back({.path = std::move(path),
                            .indexStatus = "M",
                            .worktreeStatus = "M",
                            .stagedAdditions = i % 40,
                            .stagedDeletions = i % 9,
                            .unstagedAdditions = i % 13,
                            .unstagedDeletions = i % 5});
    }
    return made;
  }();
  return status;
}

// What the lists would cost with nothing of the panel's around them.
std::size_t bareTrees(const hx::GitRepoStatusSnapshot& status) {
  std::vector<hx::GitFileStatusEntry> staged;
  std::vector<hx::GitFileStatusEntry> unstaged;
  for (const auto& entry : status.files) {
    if (entry.hasStagedChange()) staged.push_back(entry);
    if (entry.hasUnstagedChange()) unstaged.push_back(entry);
  }
  std::size_t rows = 0;
  for (const auto* list : {&staged, &unstaged}) {
    const auto tree = hx::GitFileTreeNode::build(*list);
    rows += hx::GitFileTreeNode::visibleNodes(tree, {}).size();
  }
  return rows;
}

void BM_ChangeListsBesideBareTree(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const bool paint = state.range(0) != 0;
  QApplication& app = hx::bench::offscreenViewsApplication();
  (void)app;
  hx::ChatGitWindow window([](std::function<void(hx::ChatGitView&)>) {}, {.reduceMotion = true});
  window.resize(600, 900);
  window.show();
  QImage image(600, 900, QImage::Format_RGB32);
  window.render(&image);
  QApplication::processEvents();
  const hx::GitRepoStatusSnapshot& status = bigStatus();
  Clock::duration layerTime{};
  Clock::duration bareTime{};
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    hx::ChatGitViewState shown;
    shown.title = status.name;
    shown.changes = hx::ChatGitView::changesCard(status, "", true, {});
    rows = 0;
    for (const auto& section : shown.changes->sections) rows += section.rows.size();
    if (paint) {
      window.setState(std::move(shown));
      window.render(&image);
    }
    const auto middle = Clock::now();
    const std::size_t bare = bareTrees(status);
    const auto end = Clock::now();
    benchmark::DoNotOptimize(bare);
    layerTime += middle - start;
    bareTime += end - middle;
    // The next status comes to a window that shows none.
    if (paint) window.setState({});
  }
  const double count = static_cast<double>(state.iterations());
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / count;
  };
  state.counters["layer ms"] = ms(layerTime);
  state.counters["bare ms"] = ms(bareTime);
  state.counters["layer ratio"] = ms(layerTime) / ms(bareTime);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ChangeListsBesideBareTree)
    ->ArgName("paint")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
