// Where a program's first window opens: always whole on the screen, and the
// host's and the device app's apart where the screen has room for both.
#include "platform/display/window_placement.h"

#include <gtest/gtest.h>

namespace hx::display {
namespace {

bool inside(const DisplayRect& inner, const DisplayRect& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.right() <= outer.right() &&
         inner.bottom() <= outer.bottom();
}

bool overlap(const DisplayRect& a, const DisplayRect& b) {
  return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom();
}

TEST(WindowPlacement, OpensWholeOnTheScreenInItsCorner) {
  const struct {
    const char* name;
    DisplayRect available;
    std::uint32_t width, height;
    WindowCorner corner;
    DisplayRect expected;
  } cases[] = {
      {"top left", {0, 0, 1920, 1080}, 820, 580, WindowCorner::topLeft, {32, 32, 820, 580}},
      {"bottom right",
       {0, 0, 1920, 1080},
       520,
       360,
       WindowCorner::bottomRight,
       {1368, 688, 520, 360}},
      // Below a panel, on a second screen to the right.
      {"offset area", {1920, 28, 1280, 996}, 820, 580, WindowCorner::topLeft, {1952, 60, 820, 580}},
      {"offset area, bottom right",
       {1920, 28, 1280, 996},
       520,
       360,
       WindowCorner::bottomRight,
       {2648, 632, 520, 360}},
      // The margin shrinks before the window crosses the far edge.
      {"little room", {0, 0, 840, 600}, 820, 580, WindowCorner::topLeft, {20, 20, 820, 580}},
      {"little room, bottom right",
       {0, 0, 840, 600},
       820,
       580,
       WindowCorner::bottomRight,
       {0, 0, 820, 580}},
      // A window larger than the screen is cut to it.
      {"too large", {0, 0, 800, 480}, 820, 580, WindowCorner::topLeft, {0, 0, 800, 480}},
      {"too large, bottom right",
       {10, 20, 800, 480},
       820,
       580,
       WindowCorner::bottomRight,
       {10, 20, 800, 480}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DisplayRect place = firstWindowPlace(c.available, c.width, c.height, c.corner);
    EXPECT_EQ(place, c.expected);
    EXPECT_TRUE(inside(place, c.available));
  }
}

// The host's window (820×580) and the device app's (520×360), started
// together, do not cover each other on the screens people have.
TEST(WindowPlacement, TheHostAndTheDeviceAppOpenApart) {
  for (const DisplayRect screen : {DisplayRect{0, 0, 1280, 1024}, DisplayRect{0, 0, 1600, 900},
                                   DisplayRect{0, 0, 1920, 1080}, DisplayRect{0, 27, 1440, 873}}) {
    SCOPED_TRACE(std::to_string(screen.width) + "x" + std::to_string(screen.height));
    const DisplayRect host = firstWindowPlace(screen, 820, 580, WindowCorner::topLeft);
    const DisplayRect remote = firstWindowPlace(screen, 520, 360, WindowCorner::bottomRight);
    EXPECT_FALSE(overlap(host, remote));
  }
}

}  // namespace
}  // namespace hx::display
