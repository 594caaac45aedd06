#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <string>
#include <string_view>
#include <vector>

namespace hx {

// The pictures of the symbol names the view-models give: each name maps, in
// one table, to an icon of the desktop's freedesktop icon theme (its symbolic
// variant where there is one), else to the nearest Qt standard icon.
namespace SymbolIcon {

// Every symbol name of the table.
std::vector<std::string> names();
// The table's names whose icon the installed theme lacks.
std::vector<std::string> missingFromTheme();

QIcon icon(std::string_view symbol);
// The symbol at `size` logical pixels, tinted with `tint` (a symbolic icon is
// a shape in one colour).
QPixmap pixmap(std::string_view symbol, int size, const QColor& tint, qreal devicePixelRatio = 1);
// The empty ring of an unselected choice or an open checklist item: the
// theme's empty radio is drawn at a third of its colour, too faint beside
// text, so it is drawn here in full `tint`.
QPixmap ring(int size, const QColor& tint, qreal devicePixelRatio = 1);

}  // namespace SymbolIcon

}  // namespace hx
