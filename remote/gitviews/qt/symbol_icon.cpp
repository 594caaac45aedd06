#include "remote/gitviews/qt/symbol_icon.h"

#include <QApplication>
#include <QPainter>
#include <QPixmapCache>
#include <QStyle>
#include <algorithm>
#include <array>

namespace hx::SymbolIcon {
namespace {

struct Entry {
  std::string_view symbol;
  // Without "-symbolic": that variant is tried first.
  std::string_view themeName;
  QStyle::StandardPixmap nearest;
};

// R1 and later views add their rows here.
constexpr std::array symbolTable{
    Entry{"arrow.clockwise", "view-refresh", QStyle::SP_BrowserReload},
    Entry{"arrow.down.right.and.arrow.up.left", "view-restore", QStyle::SP_TitleBarNormalButton},
    Entry{"arrow.left.and.right.text.vertical", "format-indent-more", QStyle::SP_ArrowRight},
    Entry{"arrow.up", "go-up", QStyle::SP_ArrowUp},
    Entry{"arrow.up.left.and.arrow.down.right", "view-fullscreen", QStyle::SP_TitleBarMaxButton},
    Entry{"arrow.up.right.square", "send-to", QStyle::SP_ArrowUp},
    Entry{"brain", "emblem-system", QStyle::SP_MessageBoxInformation},
    Entry{"checklist", "view-list", QStyle::SP_FileDialogListView},
    Entry{"checkmark", "object-select", QStyle::SP_DialogApplyButton},
    Entry{"checkmark.circle", "emblem-ok", QStyle::SP_DialogApplyButton},
    Entry{"checkmark.circle.fill", "radio-checked", QStyle::SP_DialogApplyButton},
    Entry{"checkmark.shield.fill", "security-high", QStyle::SP_DialogApplyButton},
    Entry{"chevron.down", "pan-down", QStyle::SP_ArrowDown},
    Entry{"chevron.right", "pan-end", QStyle::SP_ArrowRight},
    Entry{"chevron.up", "pan-up", QStyle::SP_ArrowUp},
    Entry{"circle.dotted", "content-loading", QStyle::SP_BrowserReload},
    Entry{"cpu", "computer", QStyle::SP_ComputerIcon},
    Entry{"doc.badge.gearshape", "document-properties", QStyle::SP_FileIcon},
    Entry{"doc.badge.gearshape.fill", "document-properties", QStyle::SP_FileIcon},
    Entry{"doc.text", "text-x-generic", QStyle::SP_FileIcon},
    Entry{"exclamationmark.circle", "dialog-error", QStyle::SP_MessageBoxWarning},
    Entry{"exclamationmark.shield.fill", "dialog-warning", QStyle::SP_MessageBoxWarning},
    Entry{"exclamationmark.triangle.fill", "dialog-warning", QStyle::SP_MessageBoxWarning},
    Entry{"eye", "view-reveal", QStyle::SP_FileDialogContentsView},
    Entry{"folder", "folder", QStyle::SP_DirIcon},
    Entry{"gauge.with.dots.needle.50percent", "power-profile-performance", QStyle::SP_DriveHDIcon},
    Entry{"gearshape", "emblem-system", QStyle::SP_FileDialogDetailedView},
    Entry{"globe", "web-browser", QStyle::SP_DriveNetIcon},
    Entry{"list.bullet", "view-list-bullet", QStyle::SP_FileDialogListView},
    Entry{"list.bullet.clipboard", "edit-paste", QStyle::SP_FileDialogListView},
    Entry{"list.bullet.indent", "format-indent-more", QStyle::SP_FileDialogDetailedView},
    Entry{"lock.shield", "system-lock-screen", QStyle::SP_MessageBoxWarning},
    Entry{"lock.shield.fill", "channel-secure", QStyle::SP_MessageBoxWarning},
    Entry{"magnifyingglass", "edit-find", QStyle::SP_FileDialogContentsView},
    Entry{"map.fill", "mark-location", QStyle::SP_DirHomeIcon},
    Entry{"minus", "list-remove", QStyle::SP_TitleBarMinButton},
    Entry{"person.2.wave.2", "system-users", QStyle::SP_DirHomeIcon},
    Entry{"plus", "list-add", QStyle::SP_FileDialogNewFolder},
    Entry{"plus.bubble", "chat-message-new", QStyle::SP_FileDialogNewFolder},
    Entry{"puzzlepiece.extension", "application-x-addon", QStyle::SP_DesktopIcon},
    Entry{"questionmark.bubble.fill", "dialog-question", QStyle::SP_MessageBoxQuestion},
    Entry{"safari.fill", "web-browser", QStyle::SP_DriveNetIcon},
    Entry{"slider.horizontal.3", "multimedia-volume-control", QStyle::SP_FileDialogDetailedView},
    Entry{"sparkles", "starred", QStyle::SP_DialogYesButton},
    Entry{"stop.circle.fill", "media-playback-stop", QStyle::SP_MediaStop},
    Entry{"target", "find-location", QStyle::SP_DialogYesButton},
    Entry{"terminal", "utilities-terminal", QStyle::SP_ComputerIcon},
    Entry{"terminal.fill", "utilities-terminal", QStyle::SP_ComputerIcon},
    Entry{"text.bubble", "format-justify-left", QStyle::SP_FileDialogDetailedView},
    Entry{"text.bubble.fill", "format-justify-left", QStyle::SP_FileDialogDetailedView},
    Entry{"text.word.spacing", "format-justify-fill", QStyle::SP_FileDialogListView},
    Entry{"tray.full", "mail-unread", QStyle::SP_FileDialogListView},
    Entry{"wifi.slash", "network-wireless-offline", QStyle::SP_MessageBoxWarning},
    Entry{"xmark", "window-close", QStyle::SP_TitleBarCloseButton},
    Entry{"xmark.circle.fill", "edit-clear", QStyle::SP_DialogCloseButton},
};

const Entry* entryFor(std::string_view symbol) {
  for (const Entry& entry : symbolTable) {
    if (entry.symbol == symbol) return &entry;
  }
  return nullptr;
}

QIcon themeIcon(const Entry& entry) {
  const QString name = QString::fromUtf8(entry.themeName.data(), qsizetype(entry.themeName.size()));
  QIcon icon = QIcon::fromTheme(name + "-symbolic");
  if (icon.isNull()) icon = QIcon::fromTheme(name);
  return icon;
}

}  // namespace

std::vector<std::string> names() {
  std::vector<std::string> result;
  for (const Entry& entry : symbolTable) result.emplace_back(entry.symbol);
  return result;
}

std::vector<std::string> missingFromTheme() {
  std::vector<std::string> result;
  for (const Entry& entry : symbolTable) {
    if (themeIcon(entry).isNull()) result.emplace_back(entry.symbol);
  }
  return result;
}

QIcon icon(std::string_view symbol) {
  const Entry* entry = entryFor(symbol);
  if (!entry) return QApplication::style()->standardIcon(QStyle::SP_MessageBoxQuestion);
  QIcon found = themeIcon(*entry);
  return found.isNull() ? QApplication::style()->standardIcon(entry->nearest) : found;
}

QPixmap pixmap(std::string_view symbol, int size, const QColor& tint, qreal devicePixelRatio) {
  // Drawing an SVG icon costs far more than a look-up: views redraw their
  // symbols on every paint.
  const QString key = QStringLiteral("hx-symbol:%1:%2:%3:%4")
                          .arg(QString::fromUtf8(symbol.data(), qsizetype(symbol.size())))
                          .arg(size)
                          .arg(tint.rgba())
                          .arg(devicePixelRatio);
  QPixmap picture;
  if (QPixmapCache::find(key, &picture)) return picture;
  picture = icon(symbol).pixmap(QSize(size, size), devicePixelRatio);
  if (picture.isNull()) return picture;
  {
    QPainter painter(&picture);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(picture.rect(), tint);
  }
  QPixmapCache::insert(key, picture);
  return picture;
}

QPixmap ring(int size, const QColor& tint, qreal devicePixelRatio) {
  QPixmap picture(QSize(size, size) * devicePixelRatio);
  picture.setDevicePixelRatio(devicePixelRatio);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  const double stroke = std::max(1.0, size / 11.0);
  painter.setPen(QPen(tint, stroke));
  painter.drawEllipse(QRectF(stroke, stroke, size - 2 * stroke, size - 2 * stroke));
  return picture;
}

}  // namespace hx::SymbolIcon
