#include "remote/views/qt/symbol_icon.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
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
    Entry{"checkmark.circle", "emblem-ok", QStyle::SP_DialogApplyButton},
    Entry{"chevron.down", "pan-down", QStyle::SP_ArrowDown},
    Entry{"chevron.right", "pan-end", QStyle::SP_ArrowRight},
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
  const QIcon source = icon(symbol);
  QPixmap picture = source.pixmap(QSize(size, size), devicePixelRatio);
  if (picture.isNull()) return picture;
  QPainter painter(&picture);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(picture.rect(), tint);
  return picture;
}

}  // namespace hx::SymbolIcon
