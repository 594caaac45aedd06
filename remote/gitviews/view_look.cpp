#include "remote/gitviews/view_look.h"

#include <array>
#include <cstddef>

namespace hx {
namespace {

struct RoleValues {
  ColorRole role;
  ViewColor light;
  ViewColor dark;
};

// The hierarchical foregrounds are the primary colour at falling opacities;
// backgrounds and the standard hues are a little brighter in the dark scheme,
// so they keep their contrast there.
constexpr std::array roleTable{
    RoleValues{ColorRole::windowBackground, {0.925, 0.925, 0.925}, {0.196, 0.196, 0.196}},
    RoleValues{ColorRole::controlBackground, {1.0, 1.0, 1.0}, {0.118, 0.118, 0.118}},
    RoleValues{ColorRole::primary, {0.0, 0.0, 0.0, 0.85}, {1.0, 1.0, 1.0, 0.85}},
    RoleValues{ColorRole::secondary, {0.0, 0.0, 0.0, 0.5}, {1.0, 1.0, 1.0, 0.55}},
    RoleValues{ColorRole::tertiary, {0.0, 0.0, 0.0, 0.26}, {1.0, 1.0, 1.0, 0.25}},
    RoleValues{ColorRole::quaternary, {0.0, 0.0, 0.0, 0.1}, {1.0, 1.0, 1.0, 0.1}},
    RoleValues{ColorRole::orange, {1.0, 0.584, 0.0}, {1.0, 0.624, 0.039}},
    RoleValues{ColorRole::red, {1.0, 0.231, 0.188}, {1.0, 0.271, 0.227}},
    RoleValues{ColorRole::green, {0.157, 0.804, 0.255}, {0.196, 0.843, 0.294}},
    RoleValues{ColorRole::cyan, {0.0, 0.753, 0.91}, {0.235, 0.827, 0.996}},
    RoleValues{ColorRole::indigo, {0.345, 0.337, 0.839}, {0.369, 0.361, 0.902}},
};

}  // namespace

// The table is indexed by role.
constexpr bool inRoleOrder() {
  for (std::size_t index = 0; index < roleTable.size(); ++index) {
    if (static_cast<std::size_t>(roleTable[index].role) != index) return false;
  }
  return true;
}
static_assert(inRoleOrder() && roleTable.size() == static_cast<std::size_t>(ColorRole::indigo) + 1);

ViewColor roleColor(ColorRole role, ColorScheme scheme) {
  const RoleValues& values = roleTable.at(static_cast<std::size_t>(role));
  return scheme == ColorScheme::dark ? values.dark : values.light;
}

namespace ViewLook {

ColorScheme colorScheme(std::optional<ColorScheme> setting,
                        std::optional<std::uint32_t> portalValue, bool paletteIsDark) {
  if (setting) return *setting;
  if (portalValue == portalPrefersDark) return ColorScheme::dark;
  if (portalValue == portalPrefersLight) return ColorScheme::light;
  return paletteIsDark ? ColorScheme::dark : ColorScheme::light;
}

bool reduceMotion(std::optional<bool> setting, std::optional<bool> desktopEnableAnimations) {
  if (setting) return *setting;
  if (desktopEnableAnimations) return !*desktopEnableAnimations;
  return false;
}

double fontPointSize(double points, double logicalDpi) { return points * 72.0 / logicalDpi; }

}  // namespace ViewLook

}  // namespace hx
