#include "remote/viewer/qt/viewer_window_placement.h"

#include <algorithm>

namespace hx {

ViewerWindowPlace placeViewerWindow(const std::optional<ViewerWindowPlace>& last, QSize preferred,
                                    const QRect& available) {
  if (last && available.contains(last->frame)) return *last;
  // The frame's own share, as the window manager drew it the last time.
  const QSize frameExtra = last ? last->frame.size() - last->size : QSize(0, 0);
  const QSize wanted = last ? last->size : preferred;
  const QSize room = (available.size() - frameExtra).expandedTo(QSize(1, 1));
  const QSize size = wanted.boundedTo(room);
  QRect frame(QPoint(0, 0), size + frameExtra);
  frame.moveCenter(available.center());
  // An odd free area leaves the centre half a pixel off: keep the frame in.
  frame.moveLeft(std::max(frame.left(), available.left()));
  frame.moveTop(std::max(frame.top(), available.top()));
  return {frame, size};
}

}  // namespace hx
