// The display change watch: the comparison of display lists as a table, and
// the notifications of a private Xvfb changed by another client.

#include "platform/display/display_change_watch.h"

#include <gtest/gtest.h>

#include "platform/display/randr_display_server.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

using display::DisplayChangeWatch;
using display::DisplayInfo;
using Difference = DisplayChangeWatch::Difference;

DisplayInfo shown(std::uint32_t id, std::int32_t x, std::uint32_t width) {
  return DisplayInfo{.id = id, .name = "D" + std::to_string(id), .bounds = {x, 0, width, 1080}};
}

TEST(DisplayChangeWatch, ComparesDisplayListsByTheirIds) {
  struct Case {
    const char* name;
    std::vector<DisplayInfo> before, after;
    std::vector<Difference> expected;
  };
  const std::vector<Case> cases = {
      {"nothing changed", {shown(1, 0, 1920)}, {shown(1, 0, 1920)}, {}},
      {"a new size", {shown(1, 0, 1920)}, {shown(1, 0, 1280)}, {{1, DisplayChangeWatch::kModeChanged}}},
      {"moved", {shown(1, 0, 1920)}, {shown(1, 100, 1920)}, {{1, DisplayChangeWatch::kModeChanged}}},
      {"a renamed one is the same", {shown(1, 0, 1920)}, {DisplayInfo{.id = 1, .name = "X", .bounds = {0, 0, 1920, 1080}}},
       {}},
      {"added", {shown(1, 0, 1920)}, {shown(1, 0, 1920), shown(2, 1920, 1280)}, {{2, DisplayChangeWatch::kAdded}}},
      {"removed", {shown(1, 0, 1920), shown(2, 1920, 1280)}, {shown(1, 0, 1920)}, {{2, DisplayChangeWatch::kRemoved}}},
      {"one for another",
       {shown(1, 0, 1920)},
       {shown(2, 0, 1920)},
       {{2, DisplayChangeWatch::kAdded}, {1, DisplayChangeWatch::kRemoved}}},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayChangeWatch::compare(c.before, c.after), c.expected) << c.name;
}

class DisplayChangeWatchOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    xvfb = std::make_unique<test::XvfbDisplay>(test::XvfbDisplay::Options{.width = 4096, .height = 2048});
    other = display::RandrDisplayServer::open(xvfb->name());
    watch = DisplayChangeWatch::open(loop, xvfb->name(), [this](std::uint32_t id, std::uint32_t flags) {
      changes.push_back({id, flags});
    });
  }

  std::unique_ptr<test::XvfbDisplay> xvfb;
  std::unique_ptr<display::RandrDisplayServer> other;
  ManualEventLoop loop;
  std::unique_ptr<DisplayChangeWatch> watch;
  std::vector<Difference> changes;
};

TEST_F(DisplayChangeWatchOnXvfb, AnotherClientsModeChangeIsReportedForItsDisplay) {
  const auto before = other->displays();
  ASSERT_EQ(before.size(), 1u);
  watch->sync();
  EXPECT_TRUE(changes.empty());

  auto layout = other->layout();
  ASSERT_FALSE(layout.crtcs.empty());
  const std::uint32_t mode = other->createMode(display::DisplayMode::withRefresh(1280, 1024, 60));
  other->addOutputMode(layout.outputs[0].id, mode);
  other->setCrtc(layout.crtcs[0].id, 0, 0, mode, 1, {layout.outputs[0].id});
  other->setScreenSize(1280, 1024);
  watch->sync();
  EXPECT_EQ(changes, (std::vector<Difference>{{before[0].id, DisplayChangeWatch::kModeChanged}}));
}

TEST_F(DisplayChangeWatchOnXvfb, AnOutputSwitchedOffIsRemovedAndBackOnIsAdded) {
  const auto before = other->displays();
  ASSERT_EQ(before.size(), 1u);
  auto layout = other->layout();
  const auto crtc = layout.crtcs[0];
  other->setCrtc(crtc.id, 0, 0, 0, 1, {});
  watch->sync();
  EXPECT_EQ(changes, (std::vector<Difference>{{before[0].id, DisplayChangeWatch::kRemoved}}));
  changes.clear();
  other->setCrtc(crtc.id, crtc.x, crtc.y, crtc.mode, crtc.rotation, crtc.outputs);
  watch->sync();
  EXPECT_EQ(changes, (std::vector<Difference>{{before[0].id, DisplayChangeWatch::kAdded}}));
}

}  // namespace
}  // namespace hx
