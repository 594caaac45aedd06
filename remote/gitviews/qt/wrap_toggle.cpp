#include "remote/gitviews/qt/wrap_toggle.h"

#include "remote/gitviews/qt/symbol_icon.h"
#include "remote/gitviews/qt/view_style.h"

namespace hx {

WrapToggle::WrapToggle(QWidget* parent) : QToolButton(parent) {
  setObjectName("wrapToggle");
  setAutoRaise(true);
  setIconSize(QSize(16, 16));
  setWrapLines(true);
}

void WrapToggle::setWrapLines(bool wrap) {
  const char* symbol = wrap ? "arrow.left.and.right.text.vertical" : "text.word.spacing";
  setIcon(QIcon(SymbolIcon::pixmap(symbol, 16,
                                   ViewStyle::color(ColorRole::primary, ViewStyle::current()),
                                   devicePixelRatioF())));
  setAccessibleName(wrap ? "Scroll horizontally" : "Wrap lines");
  setToolTip(accessibleName());
}

}  // namespace hx
