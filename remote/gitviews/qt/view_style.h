#pragma once

#include <QColor>
#include <QDBusConnection>
#include <QFont>
#include <QPalette>
#include <optional>

#include "remote/gitviews/view_look.h"

class QWidget;

namespace hx {

// The views' look in Qt terms: colours, fonts in view points, and the colour
// scheme and motion setting read from the person's setting and the desktop.
namespace ViewStyle {

QColor color(ViewColor color);
QColor color(ColorRole role, ColorScheme scheme);

// A font of `points` view points (logical pixels) on the screen of `widget`
// (the primary screen without one); monospaced is the system's fixed font.
QFont font(double points, QFont::Weight weight = QFont::Normal, bool monospaced = false,
           const QWidget* widget = nullptr);

// The desktop portal's colour-scheme preference on `bus`, or none without a
// portal there.
std::optional<std::uint32_t> portalColorScheme(
    const QDBusConnection& bus = QDBusConnection::sessionBus());
// The desktop's "enable-animations" through the portal on `bus`, or none.
std::optional<bool> desktopEnableAnimations(
    const QDBusConnection& bus = QDBusConnection::sessionBus());

// HalvixRemote's setting, else the portal's, else the application palette's
// lightness.
ColorScheme colorScheme(std::optional<ColorScheme> setting);
bool reduceMotion(std::optional<bool> setting);

// A palette of the role colours for `scheme`.
QPalette palette(ColorScheme scheme);
// Applies the scheme's palette to the application and remembers the scheme
// for current(); also lets symbols be found in the desktop's icon theme.
void apply(ColorScheme scheme);
// The scheme last applied, else the one the palette shows.
ColorScheme current();

}  // namespace ViewStyle

}  // namespace hx
