#pragma once

#include <QPainter>
#include <QRect>

namespace hx {

// The bar material of the chat screen's strips, with a one-pixel divider
// along `dividerEdge` (Qt::TopEdge or Qt::BottomEdge).
void paintChatBar(QPainter& painter, const QRect& area, Qt::Edge dividerEdge);

}  // namespace hx
