// One frame of a working turn's trace block with 20 live step rows, drawn
// with the shimmer beside the same rows drawn plain (reduce motion): the
// shimmer may cost at most three times the plain frame. Offscreen, the band
// and fonts made before timing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <memory>
#include <string>

#include "bench/offscreen_views_app.h"
#include "remote/chatviews/chat_turn_trace_view_model.h"
#include "remote/chatviews/qt/chat_turn_trace_view.h"
#include "remote/chatviews/qt/codex_shimmer_painter.h"

namespace {

hx::ChatTurnTraceViewState workingTurn() {
  hx::ChatTurnTrace trace;
  trace.turnID = "turn";
  trace.turnStatus = hx::ChatTraceStepStatus::running;
  for (int i = 0; i < 20; ++i) {
    hx::ChatTraceStep step;
    step.id = "step-" + std::to_string(i);
    step.kind = hx::ChatTraceStepKind::commandExecution;
    step.status = hx::ChatTraceStepStatus::running;
    step.title = "Running the build of target " + std::to_string(i);
    trace.steps.push_back(step);
  }
  return hx::ChatTurnTraceViewModel({.trace = trace}).state();
}

void BM_TraceFrame(benchmark::State& state) {
  hx::bench::offscreenViewsApplication();
  const bool shimmer = state.range(0) == 1;
  hx::ChatTurnTraceView view({.pressHeader = [] {}, .pressStep = [](const std::string&) {}});
  view.setState(workingTurn(), !shimmer);
  view.resize(hx::ChatTurnTraceView::maxWidth, view.sizeHint().height());
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.show();
  QApplication::processEvents();
  QImage frame(view.size(), QImage::Format_ARGB32_Premultiplied);
  double seconds = 0;
  hx::ShimmerClock::shared().setSource([&] { return seconds; });
  // The first frame makes every row's band.
  view.render(&frame);
  for (auto _ : state) {
    seconds += 1.0 / hx::CodexShimmer::framesPerSecond;
    frame.fill(Qt::white);
    view.render(&frame);
    benchmark::DoNotOptimize(frame.constBits());
  }
  hx::ShimmerClock::shared().setSource({});
  state.SetLabel(shimmer ? "shimmer" : "plain");
}
BENCHMARK(BM_TraceFrame)->ArgName("shimmer")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
