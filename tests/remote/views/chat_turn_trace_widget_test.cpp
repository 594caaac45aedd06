// The turn trace block and its shimmer on a private Xvfb, the shimmer's
// clock on a manual loop's virtual time. Screenshots for a person land in
// <build>/screenshots/remote-views/.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QTest>
#include <chrono>
#include <memory>
#include <string>

#include "platform/runtime/manual_event_loop.h"
#include "remote/chatviews/chat_turn_trace_view_model.h"
#include "remote/chatviews/qt/chat_turn_trace_view.h"
#include "remote/chatviews/qt/codex_shimmer_painter.h"
#include "remote/gitviews/qt/view_style.h"
#include "tests/remote/views/view_pixels.h"
#include "tests/support/qt/qt_on_xvfb.h"

namespace hx {
namespace {

// A solid content of 200 × 20, shimmered over black at `phase`.
QImage shimmeredSolid(const CodexShimmerConfig& config, double phase, bool reduceMotion = false) {
  QImage glyphs(200, 20, QImage::Format_ARGB32_Premultiplied);
  glyphs.fill(QColor(40, 90, 160));
  QImage out(200, 20, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::black);
  QPainter painter(&out);
  ShimmerPainter shimmer;
  shimmer.paint(painter, QPointF(0, 0), glyphs, config, phase, reduceMotion);
  return out;
}

// Where the middle row is brightest: the centre of the pixels within 2% of
// the brightest.
double brightestX(const QImage& image) {
  const int y = image.height() / 2;
  int top = 0;
  for (int x = 0; x < image.width(); ++x) top = std::max(top, image.pixelColor(x, y).red());
  double sum = 0;
  int count = 0;
  for (int x = 0; x < image.width(); ++x) {
    if (image.pixelColor(x, y).red() >= top - 5) {
      sum += x + 0.5;
      ++count;
    }
  }
  return sum / count;
}

ChatTraceStep liveStep(std::string id, std::string title) {
  ChatTraceStep s;
  s.id = std::move(id);
  s.kind = ChatTraceStepKind::commandExecution;
  s.status = ChatTraceStepStatus::running;
  s.title = std::move(title);
  s.detail = "building\nlinking";
  return s;
}

class ChatTurnTraceWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::qtApplication()) GTEST_SKIP() << test::qtMissingReason;
    ViewStyle::apply(ColorScheme::light);
    ShimmerClock::shared().setSource(
        [this] { return std::chrono::duration<double>(loop.now().time_since_epoch()).count(); });
  }
  void TearDown() override { ShimmerClock::shared().setSource({}); }

  ManualEventLoop loop;
};

TEST_F(ChatTurnTraceWidgetTest, TheBandSweepsAcrossTheContentAndJumpsAtTheMiddle) {
  const CodexShimmerConfig light = ChatTurnTraceViewModel::shimmerConfig(ColorScheme::light);
  const QImage late = shimmeredSolid(light, 0.35);
  const QImage middle = shimmeredSolid(light, 0);
  const QImage past = shimmeredSolid(light, 1e-6);
  late.save(test::screenshotPath("shimmer-phase-0.35.png"));
  middle.save(test::screenshotPath("shimmer-phase-0.png"));
  EXPECT_NEAR(brightestX(late), 182.5, 2);
  EXPECT_NEAR(brightestX(middle), 87.5, 2);
  EXPECT_NEAR(brightestX(past) - brightestX(middle), 25, 2);
  // Away from the band only the tint shows: black at 0.48 over black.
  EXPECT_TRUE(test::near(late.pixelColor(5, 10), Qt::black))
      << test::describe(late.pixelColor(5, 10));

  const CodexShimmerConfig dark = ChatTurnTraceViewModel::shimmerConfig(ColorScheme::dark);
  const QImage darkLate = shimmeredSolid(dark, 0.35);
  darkLate.save(test::screenshotPath("shimmer-dark.png"));
  EXPECT_TRUE(test::near(darkLate.pixelColor(5, 10), QColor(122, 122, 122)))
      << test::describe(darkLate.pixelColor(5, 10));
  CodexShimmerConfig dimmer = dark;
  dimmer.highlightOpacity = 0.95;
  const int centre = int(brightestX(darkLate));
  EXPECT_GT(darkLate.pixelColor(centre, 10).red(),
            shimmeredSolid(dimmer, 0.35).pixelColor(centre, 10).red())
      << "the dark band's centre is fully opaque";

  // Under reduce motion the content is drawn as it is.
  const QImage plain = shimmeredSolid(light, 0.35, true);
  EXPECT_EQ(plain.pixelColor(100, 10), QColor(40, 90, 160));
  EXPECT_EQ(plain.pixelColor(182, 10), QColor(40, 90, 160));
}

TEST_F(ChatTurnTraceWidgetTest, ShimmersShareOnePhaseAndStopWhenTheTurnEnds) {
  ChatTurnTrace trace;
  trace.turnID = "turn";
  trace.turnStatus = ChatTraceStepStatus::running;
  trace.steps = {liveStep("a", "Running cargo build"), liveStep("b", "Running cargo build")};
  ChatTurnTraceViewModel model({.trace = trace});
  ChatTurnTraceView view(
      {.pressHeader = [] {}, .pressStep = [&](const std::string& id) { model.pressStep(id); }});
  view.setState(model.state(), false);
  view.resize(420, 200);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  EXPECT_TRUE(ShimmerClock::shared().running());
  auto* first = view.findChild<TraceLineButton*>("trace-step-a");
  auto* second = view.findChild<TraceLineButton*>("trace-step-b");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->accessibleName(), "Running cargo build");
  EXPECT_TRUE(first->shimmering());
  const QImage firstNow = first->grab().toImage();
  EXPECT_EQ(firstNow, second->grab().toImage());
  loop.advance(Seconds(0.4));
  const QImage firstLater = first->grab().toImage();
  EXPECT_NE(firstLater, firstNow) << "the band moved with the clock";
  EXPECT_EQ(firstLater, second->grab().toImage());
  view.grab().save(test::screenshotPath("trace-working.png"));

  trace.turnStatus = ChatTraceStepStatus::completed;
  trace.completedAtMs = 5000;
  model.setTrace(trace);
  model.setManualExpanded(true);
  view.setState(model.state(), false);
  QApplication::processEvents();
  EXPECT_FALSE(ShimmerClock::shared().running()) << "nothing repaints once the turn ended";
  view.grab().save(test::screenshotPath("trace-finished.png"));
}

TEST_F(ChatTurnTraceWidgetTest, ReduceMotionDrawsTheWorkingHeaderPlain) {
  ChatTurnTrace trace;
  trace.turnID = "turn";
  trace.turnStatus = ChatTraceStepStatus::running;
  trace.steps = {liveStep("a", "Building")};
  ChatTurnTraceViewModel model({.trace = trace, .manualExpanded = false});
  ChatTurnTraceView view({.pressHeader = [] {}, .pressStep = [](const std::string&) {}});
  view.setState(model.state(), true);
  view.resize(300, 40);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  EXPECT_FALSE(ShimmerClock::shared().running());
  auto* header = view.findChild<TraceLineButton*>("trace-header");
  ASSERT_NE(header, nullptr);
  EXPECT_FALSE(header->shimmering());
  const QImage before = header->grab().toImage();
  loop.advance(Seconds(0.5));
  EXPECT_EQ(header->grab().toImage(), before);
}

TEST_F(ChatTurnTraceWidgetTest, PressingAStepShowsItsDetail) {
  ChatTurnTrace trace;
  trace.turnID = "turn";
  trace.turnStatus = ChatTraceStepStatus::completed;
  ChatTraceStep plan = liveStep("plan", "Plan");
  plan.kind = ChatTraceStepKind::plan;
  plan.status = ChatTraceStepStatus::completed;
  plan.detail = "[x] read the code\n[~] write the fix\n[ ] run the tests";
  ChatTraceStep diff = liveStep("diff", "Edited a.c");
  diff.kind = ChatTraceStepKind::fileChange;
  diff.status = ChatTraceStepStatus::completed;
  diff.detail = "--- a/a.c\n+++ b/a.c\n@@ -1 +1 @@\n-old\n+new";
  diff.exitCode = -1;
  trace.steps = {plan, diff};
  ChatTurnTraceViewModel model({.trace = trace, .manualExpanded = true});
  std::unique_ptr<ChatTurnTraceView> view;
  view = std::make_unique<ChatTurnTraceView>(ChatTurnTraceView::Actions{
      .pressHeader = [] {}, .pressStep = [&](const std::string& id) { model.pressStep(id); }});
  model.onChange = [&] { view->setState(model.state(), false); };
  view->setState(model.state(), false);
  view->resize(460, 360);
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  for (const char* id : {"trace-step-plan", "trace-step-diff"}) {
    auto* row = view->findChild<TraceLineButton*>(id);
    ASSERT_NE(row, nullptr) << id;
    QTest::mouseClick(row, Qt::LeftButton);
    QApplication::processEvents();
  }
  EXPECT_NE(view->findChild<QWidget*>("trace-detail-plan"), nullptr);
  EXPECT_NE(view->findChild<QWidget*>("trace-detail-diff"), nullptr);
  view->grab().save(test::screenshotPath("trace-details.png"));
}

}  // namespace
}  // namespace hx
