#include "remote/chatviews/qt/chat_bar_background.h"

#include "remote/gitviews/qt/view_style.h"

namespace hx {

void paintChatBar(QPainter& painter, const QRect& area, Qt::Edge dividerEdge) {
  const ColorScheme scheme = ViewStyle::current();
  painter.fillRect(area, ViewStyle::color(ColorRole::windowBackground, scheme));
  const int y = dividerEdge == Qt::TopEdge ? area.top() : area.bottom();
  painter.fillRect(QRect(area.left(), y, area.width(), 1),
                   ViewStyle::color(ColorRole::quaternary, scheme));
}

}  // namespace hx
