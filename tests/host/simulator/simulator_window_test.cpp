// The geometry of a simulator window, as tables.
#include "host/simulator/simulator_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/fake_window_list.h"

namespace hx {
namespace {

// A 400 x 800 window at (100, 50) whose device screen is inset by 20 on
// every side: the screen covers 0.05...0.95 of its width, 0.025...0.975 of
// its height.
SimulatorWindow insetPhoneWindow() {
  SimulatorWindow w;
  w.id = 77;
  w.pid = 4242;
  w.frame = {100, 50, 400, 800};
  w.screen = {120, 70, 360, 760};
  w.deviceID = *Uuid::parse("5C1F0E36-0B0A-4A4C-9C4B-0F6E3B9B8A11");
  w.developerDirectory = "/Applications/Xcode.app/Contents/Developer";
  w.orientation = "portrait";
  return w;
}

void expectNear(NormalizedPoint a, NormalizedPoint b) {
  EXPECT_NEAR(a.x, b.x, 1e-12);
  EXPECT_NEAR(a.y, b.y, 1e-12);
}

TEST(SimulatorWindowGeometry, NormalizedScreenRectIsThePartInsideTheFrame) {
  struct Case {
    const char* name;
    WindowRect screen;
    NormalizedRect expected;
  };
  const Case cases[] = {
      {"inset", {120, 70, 360, 760}, {0.05, 0.025, 0.9, 0.95}},
      {"whole window", {100, 50, 400, 800}, {0, 0, 1, 1}},
      {"past the right and bottom edges", {300, 450, 400, 800}, {0.5, 0.5, 0.5, 0.5}},
      {"past the left edge", {0, 50, 200, 800}, {0, 0, 0.25, 1}},
      {"outside", {600, 50, 100, 100}, {0, 0, 0, 0}},
      {"touching only", {500, 50, 100, 100}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SimulatorWindow w = insetPhoneWindow();
    w.screen = c.screen;
    const NormalizedRect n = w.normalizedScreenRect();
    EXPECT_NEAR(n.x, c.expected.x, 1e-12) << c.name;
    EXPECT_NEAR(n.y, c.expected.y, 1e-12) << c.name;
    EXPECT_NEAR(n.width, c.expected.width, 1e-12) << c.name;
    EXPECT_NEAR(n.height, c.expected.height, 1e-12) << c.name;
  }
  SimulatorWindow empty = insetPhoneWindow();
  empty.frame = {100, 50, 0, 0};
  EXPECT_EQ(empty.normalizedScreenRect(), (NormalizedRect{0, 0, 0, 0}));
}

TEST(SimulatorWindowGeometry, ScreenPointMapsTheWindowOntoTheScreen) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    NormalizedPoint point;
    std::optional<NormalizedPoint> unclamped;
    NormalizedPoint clamped;
  };
  const Case cases[] = {
      {"centre", {0.5, 0.5}, NormalizedPoint{0.5, 0.5}, {0.5, 0.5}},
      {"screen's top-left corner", {0.05, 0.025}, NormalizedPoint{0, 0}, {0, 0}},
      {"screen's bottom-right corner", {0.95, 0.975}, NormalizedPoint{1, 1}, {1, 1}},
      {"quarter", {0.275, 0.2625}, NormalizedPoint{0.25, 0.25}, {0.25, 0.25}},
      {"left bezel", {0.01, 0.5}, std::nullopt, {0, 0.5}},
      {"bottom-right bezel", {0.99, 0.99}, std::nullopt, {1, 1}},
      {"not a number", {nan, 0.5}, std::nullopt, {0, 0.5}},
  };
  const SimulatorWindow w = insetPhoneWindow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto unclamped = w.screenPoint(c.point, false);
    ASSERT_EQ(unclamped.has_value(), c.unclamped.has_value());
    if (unclamped) expectNear(*unclamped, *c.unclamped);
    const auto clamped = w.screenPoint(c.point, true);
    ASSERT_TRUE(clamped);
    expectNear(*clamped, c.clamped);
  }
}

TEST(SimulatorWindowGeometry, DigitizerPointFollowsTheOrientation) {
  const std::pair<const char*, NormalizedPoint> cases[] = {
      {"portrait", {0.25, 0.75}},       {"landscapeLeft", {0.25, 0.25}},
      {"landscapeRight", {0.75, 0.75}}, {"portraitUpsideDown", {0.75, 0.25}},
      {"faceUp", {0.25, 0.75}},
  };
  for (const auto& [orientation, expected] : cases) {
    SimulatorWindow w = insetPhoneWindow();
    w.orientation = orientation;
    EXPECT_EQ(w.digitizerPoint({0.25, 0.75}), expected) << orientation;
  }
}

TEST(SimulatorWindowGeometry, SameTargetIgnoresOnlyWhereTheWindowIs) {
  struct Case {
    const char* name;
    void (*change)(SimulatorWindow&);
    bool same;
  };
  const Case cases[] = {
      {"unchanged", [](SimulatorWindow&) {}, true},
      {"moved",
       [](SimulatorWindow& w) {
         w.frame.x += 300;
         w.frame.y -= 20;
         w.screen.x += 300;
         w.screen.y -= 20;
       },
       true},
      {"other developer folder", [](SimulatorWindow& w) { w.developerDirectory = "/other"; }, true},
      {"resized", [](SimulatorWindow& w) { w.frame.width += 1; }, false},
      {"turned", [](SimulatorWindow& w) { w.orientation = "landscapeLeft"; }, false},
      {"screen moved inside the window", [](SimulatorWindow& w) { w.screen.x += 1; }, false},
      {"screen resized", [](SimulatorWindow& w) { w.screen.height -= 1; }, false},
      {"other window", [](SimulatorWindow& w) { w.id += 1; }, false},
      {"other owner", [](SimulatorWindow& w) { w.pid += 1; }, false},
      {"other device", [](SimulatorWindow& w) { w.deviceID = Uuid::random(); }, false},
  };
  for (const auto& c : cases) {
    SimulatorWindow changed = insetPhoneWindow();
    c.change(changed);
    EXPECT_EQ(insetPhoneWindow().isSameTarget(changed), c.same) << c.name;
    EXPECT_EQ(changed.isSameTarget(insetPhoneWindow()), c.same) << c.name;
  }
}

TEST(SimulatorWindowGeometry, OnScreenWhileTheWindowStaysAsItWas) {
  const SimulatorWindow w = insetPhoneWindow();
  const WindowInfo shown{
      77, 4242, "com.apple.iphonesimulator", "iPhone 15", WindowRect{600, 90, 400, 800}, 0, true};
  struct Case {
    const char* name;
    void (*change)(std::vector<WindowInfo>&);
    bool onScreen;
  };
  const Case cases[] = {
      {"moved", [](std::vector<WindowInfo>&) {}, true},
      {"gone", [](std::vector<WindowInfo>& l) { l.clear(); }, false},
      {"owner quit, number reused", [](std::vector<WindowInfo>& l) { l[0].ownerPid = 999; }, false},
      {"hidden", [](std::vector<WindowInfo>& l) { l[0].onScreen = false; }, false},
      {"resized", [](std::vector<WindowInfo>& l) { l[0].bounds->height = 801; }, false},
      {"no bounds", [](std::vector<WindowInfo>& l) { l[0].bounds.reset(); }, false},
  };
  for (const auto& c : cases) {
    test::FakeWindowList list;
    list.windows = {shown};
    c.change(list.windows);
    EXPECT_EQ(w.isOnScreen(list), c.onScreen) << c.name;
  }
}

}  // namespace
}  // namespace hx
