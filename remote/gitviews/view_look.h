#pragma once

#include <cstdint>
#include <optional>

namespace hx {

// A colour in sRGB, components and opacity from 0 to 1.
struct ViewColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double opacity = 1;

  constexpr ViewColor withOpacity(double value) const { return {red, green, blue, value}; }
  friend bool operator==(const ViewColor&, const ViewColor&) = default;
};

enum class ColorScheme { light, dark };

// The semantic colours the views draw with; each has a light and a dark value
// (roleColor).
enum class ColorRole {
  windowBackground,
  controlBackground,
  primary,
  secondary,
  tertiary,
  quaternary,
  orange,
  red,
  green,
  cyan,
  indigo,
};

// The accent, added-line and removed-line colours of the git and approval
// views.
inline constexpr ViewColor chatGitBlue{0.16, 0.53, 0.93};
inline constexpr ViewColor chatGitGreen{0.18, 0.65, 0.34};
inline constexpr ViewColor chatGitRed{0.85, 0.25, 0.25};

ViewColor roleColor(ColorRole role, ColorScheme scheme);

// The rules that pick the look from the person's settings and the desktop's.
namespace ViewLook {

// The desktop portal's "color-scheme" of org.freedesktop.appearance:
// 0 no preference, 1 prefers dark, 2 prefers light.
inline constexpr std::uint32_t portalPrefersDark = 1;
inline constexpr std::uint32_t portalPrefersLight = 2;

// HalvixRemote's own setting when it has one; else the portal's preference
// when it states one; else what the palette shows (its window colour's
// lightness below the middle reads as dark).
ColorScheme colorScheme(std::optional<ColorScheme> setting,
                        std::optional<std::uint32_t> portalValue, bool paletteIsDark);

// Motion is reduced when the setting says so; without a setting, when the
// desktop has animations switched off; with neither, it is not.
bool reduceMotion(std::optional<bool> setting, std::optional<bool> desktopEnableAnimations);

// A size in the views' points is one logical pixel. Qt sizes fonts in
// typographic points, so a font of `points` view points is given
// points × 72 ÷ the screen's logical DPI.
double fontPointSize(double points, double logicalDpi);

}  // namespace ViewLook

}  // namespace hx
