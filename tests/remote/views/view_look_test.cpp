#include "remote/gitviews/view_look.h"

#include <gtest/gtest.h>

namespace hx {
namespace {

TEST(ViewLookTest, ColourSchemeFromSettingThenPortalThenPalette) {
  struct Case {
    std::optional<ColorScheme> setting;
    std::optional<std::uint32_t> portal;
    bool paletteIsDark;
    ColorScheme expected;
  };
  const auto dark = ColorScheme::dark;
  const auto light = ColorScheme::light;
  for (const Case& c : {
           Case{light, 1u, true, light},
           Case{dark, 2u, false, dark},
           Case{std::nullopt, 1u, false, dark},
           Case{std::nullopt, 2u, true, light},
           Case{std::nullopt, 0u, true, dark},
           Case{std::nullopt, 0u, false, light},
           Case{std::nullopt, 7u, true, dark},
           Case{std::nullopt, std::nullopt, true, dark},
           Case{std::nullopt, std::nullopt, false, light},
       }) {
    EXPECT_EQ(ViewLook::colorScheme(c.setting, c.portal, c.paletteIsDark), c.expected)
        << "portal " << c.portal.value_or(99) << " palette dark " << c.paletteIsDark;
  }
}

TEST(ViewLookTest, ReduceMotionFromSettingThenDesktop) {
  struct Case {
    std::optional<bool> setting;
    std::optional<bool> animations;
    bool expected;
  };
  for (const Case& c :
       {Case{true, true, true}, Case{false, false, false}, Case{std::nullopt, false, true},
        Case{std::nullopt, true, false}, Case{std::nullopt, std::nullopt, false}}) {
    EXPECT_EQ(ViewLook::reduceMotion(c.setting, c.animations), c.expected);
  }
}

TEST(ViewLookTest, FontPointsAreLogicalPixels) {
  EXPECT_DOUBLE_EQ(ViewLook::fontPointSize(11.5, 72), 11.5);
  EXPECT_DOUBLE_EQ(ViewLook::fontPointSize(12, 96), 9);
  EXPECT_DOUBLE_EQ(ViewLook::fontPointSize(11.5, 144), 5.75);
}

TEST(ViewLookTest, HierarchicalForegroundsFadeInBothSchemes) {
  for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
    double last = 2;
    for (ColorRole role :
         {ColorRole::primary, ColorRole::secondary, ColorRole::tertiary, ColorRole::quaternary}) {
      const double opacity = roleColor(role, scheme).opacity;
      EXPECT_LT(opacity, last);
      last = opacity;
    }
  }
  EXPECT_NE(roleColor(ColorRole::windowBackground, ColorScheme::light),
            roleColor(ColorRole::windowBackground, ColorScheme::dark));
}

}  // namespace
}  // namespace hx
