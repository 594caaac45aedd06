#include "remote/gitviews/qt/view_style.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QWidget>
#include <cstdint>

namespace hx::ViewStyle {
namespace {

constexpr int portalTimeoutMs = 1000;
std::optional<ColorScheme> applied;

// One setting through the desktop portal's Settings interface; its answer is
// a variant, older portals wrap it in a second one.
std::optional<QVariant> portalSetting(const QDBusConnection& bus, const QString& nameSpace,
                                      const QString& key) {
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop",
                                                     "/org/freedesktop/portal/desktop",
                                                     "org.freedesktop.portal.Settings", "Read");
  call << nameSpace << key;
  const QDBusMessage reply = bus.call(call, QDBus::Block, portalTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return std::nullopt;
  QVariant value = reply.arguments().first();
  while (value.canConvert<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
  return value;
}

}  // namespace

QColor color(ViewColor c) {
  return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.opacity));
}

QColor color(ColorRole role, ColorScheme scheme) { return color(roleColor(role, scheme)); }

QFont font(double points, QFont::Weight weight, bool monospaced, const QWidget* widget) {
  QFont result =
      monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
  const QScreen* screen =
      widget && widget->screen() ? widget->screen() : QGuiApplication::primaryScreen();
  const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
  result.setPointSizeF(ViewLook::fontPointSize(points, dpi));
  result.setWeight(weight);
  return result;
}

std::optional<std::uint32_t> portalColorScheme(const QDBusConnection& bus) {
  const auto value = portalSetting(bus, "org.freedesktop.appearance", "color-scheme");
  if (!value) return std::nullopt;
  bool ok = false;
  const std::uint32_t scheme = value->toUInt(&ok);
  return ok ? std::optional(scheme) : std::nullopt;
}

std::optional<bool> desktopEnableAnimations(const QDBusConnection& bus) {
  const auto value = portalSetting(bus, "org.gnome.desktop.interface", "enable-animations");
  if (!value || !value->canConvert<bool>()) return std::nullopt;
  return value->toBool();
}

ColorScheme colorScheme(std::optional<ColorScheme> setting) {
  if (setting) return *setting;
  const QColor window = QApplication::palette().color(QPalette::Window);
  return ViewLook::colorScheme(std::nullopt, portalColorScheme(), window.lightnessF() < 0.5);
}

bool reduceMotion(std::optional<bool> setting) {
  if (setting) return *setting;
  return ViewLook::reduceMotion(std::nullopt, desktopEnableAnimations());
}

QPalette palette(ColorScheme scheme) {
  const auto flat = [scheme](ColorRole role) {
    // Palette entries are drawn as they are: blend the faded foregrounds over
    // the control background once here.
    const QColor over = color(ColorRole::controlBackground, scheme);
    const QColor fore = color(role, scheme);
    const double a = fore.alphaF();
    return QColor::fromRgbF(float(fore.redF() * a + over.redF() * (1 - a)),
                            float(fore.greenF() * a + over.greenF() * (1 - a)),
                            float(fore.blueF() * a + over.blueF() * (1 - a)));
  };
  QPalette p;
  p.setColor(QPalette::Window, color(ColorRole::windowBackground, scheme));
  p.setColor(QPalette::Base, color(ColorRole::controlBackground, scheme));
  p.setColor(QPalette::AlternateBase, color(ColorRole::windowBackground, scheme));
  p.setColor(QPalette::Button, color(ColorRole::controlBackground, scheme));
  for (QPalette::ColorRole text : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(text, flat(ColorRole::primary));
    p.setColor(QPalette::Disabled, text, flat(ColorRole::tertiary));
  }
  p.setColor(QPalette::PlaceholderText, flat(ColorRole::tertiary));
  p.setColor(QPalette::Highlight, color(chatGitBlue));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, color(chatGitBlue));
  p.setColor(QPalette::ToolTipBase, color(ColorRole::controlBackground, scheme));
  p.setColor(QPalette::ToolTipText, flat(ColorRole::primary));
  p.setColor(QPalette::Light, flat(ColorRole::quaternary));
  p.setColor(QPalette::Mid, flat(ColorRole::tertiary));
  p.setColor(QPalette::Dark, flat(ColorRole::secondary));
  return p;
}

void apply(ColorScheme scheme) {
  applied = scheme;
  QApplication::setPalette(palette(scheme));
  // Without a desktop session Qt knows no icon theme; symbols come from the
  // installed Adwaita theme then.
  if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == "hicolor") {
    QIcon::setFallbackThemeName("Adwaita");
  }
}

ColorScheme current() {
  if (applied) return *applied;
  return QApplication::palette().color(QPalette::Window).lightnessF() < 0.5 ? ColorScheme::dark
                                                                            : ColorScheme::light;
}

}  // namespace hx::ViewStyle
