// The local keyboard map, read from a private Xvfb with its default US map.

#include "platform/input/keyboard_map.h"

#include <gtest/gtest.h>

#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

TEST(KeyboardMap, NamesEachKeyByItsUnshiftedSymbol) {
  if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
  test::XvfbDisplay xvfb;
  const auto map = KeyboardMap::read(xvfb.name());
  ASSERT_TRUE(map);
  const struct {
    const char* key;
    std::uint32_t keycode;
    std::optional<std::uint32_t> symbol;
  } cases[] = {
      {"a, in lower case", 38, 0x61},        {"1, not !", 10, 0x31},       {"keypad Enter", 104, 0xff8d},
      {"right Alt", 108, 0xffea},             {"left Shift", 50, 0xffe1},   {"below the map", 3, std::nullopt},
      {"past the map's end", 300, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(map->unshifted(c.keycode), c.symbol) << c.key;
}

TEST(KeyboardMap, IsNothingWithoutADisplay) { EXPECT_FALSE(KeyboardMap::read(":4093")); }

}  // namespace
}  // namespace hx
