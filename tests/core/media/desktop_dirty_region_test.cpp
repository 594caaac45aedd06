#include "core/media/desktop_dirty_region.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/media/desktop_capture_metadata.h"
#include "tests/support/special_numbers.h"

namespace hx {
namespace {

using Rect = DesktopDirtyRegion::Rect;
using test::inf;
using test::naN;

TEST(DesktopDirtyRegion, ChangedFraction) {
  const Rect square{0, 0, 100, 100};
  struct Case {
    const char* name;
    std::vector<Rect> rects;
    Rect bounds;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, square, 0.0},
      {"left half", {{0, 0, 50, 100}}, square, 0.5},
      {"the same half twice", {{0, 0, 50, 100}, {0, 0, 50, 100}}, square, 0.5},
      {"overlap counted once", {{0, 0, 60, 100}, {40, 0, 60, 100}}, square, 1.0},
      {"L-shaped union", {{0, 0, 50, 50}, {0, 0, 100, 10}, {0, 0, 10, 100}}, square, 0.35},
      {"disjoint spans in one strip", {{0, 0, 10, 10}, {0, 90, 10, 10}}, square, 0.02},
      {"nested spans", {{0, 0, 10, 100}, {0, 20, 10, 10}}, square, 0.1},
      {"clipped to the bounds", {{-50, -50, 100, 100}}, square, 0.25},
      {"all outside", {{200, 200, 10, 10}, {-20, 0, 20, 100}}, square, 0.0},
      {"empty rectangles", {{10, 10, 0, 50}, {10, 10, 50, 0}}, square, 0.0},
      {"offset bounds", {{100, 100, 10, 20}}, Rect{100, 100, 20, 20}, 0.5},
      {"zero-height bounds", {{0, 0, 1, 1}}, Rect{0, 0, 100, 0}, std::nullopt},
      {"negative-width bounds", {}, Rect{0, 0, -100, 100}, std::nullopt},
      {"non-finite bounds", {}, Rect{naN, 0, 100, 100}, std::nullopt},
      {"negative rectangle", {{0, 0, -5, 10}}, square, std::nullopt},
      {"infinite rectangle", {{0, 0, inf, 10}}, square, std::nullopt},
      {"not-a-number rectangle", {{0, naN, 5, 10}}, square, std::nullopt},
      {"512 rectangles", std::vector<Rect>(512, {0, 0, 10, 10}), square, 0.01},
      {"513 rectangles", std::vector<Rect>(513, {0, 0, 10, 10}), square, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<double> f = DesktopDirtyRegion::fraction(std::span(c.rects), c.bounds);
    ASSERT_EQ(f.has_value(), c.expected.has_value()) << c.name;
    if (f) {
      EXPECT_NEAR(*f, *c.expected, 1e-12) << c.name;
    }
  }
  EXPECT_EQ(DesktopDirtyRegion::fraction(std::nullopt, square), std::nullopt);
}

TEST(DesktopCaptureMetadata, KeepsOnlyAFractionInTheUnitInterval) {
  const std::pair<std::optional<double>, std::optional<double>> cases[] = {
      {0.0, 0.0},           {1.0, 1.0},          {0.3, 0.3},          {1.5, std::nullopt},
      {-0.1, std::nullopt}, {naN, std::nullopt}, {inf, std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& [given, kept] : cases) {
    EXPECT_EQ(DesktopCaptureMetadata(1, 2, given, false).changedFraction, kept)
        << given.value_or(-99);
  }
}

}  // namespace
}  // namespace hx
