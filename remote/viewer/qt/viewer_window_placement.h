#pragma once

#include <QRect>
#include <QSize>

#include <optional>

namespace hx {

// Where a viewer window stands: its frame (title bar and borders included)
// on the screen, and its own size inside that frame.
struct ViewerWindowPlace {
  QRect frame;
  QSize size;
  friend bool operator==(const ViewerWindowPlace&, const ViewerWindowPlace&) = default;
};

// Where a viewer window opens on a screen whose free area is `available`:
// where the last one was left when its frame lies wholly there; otherwise
// centred there, at the last one's size (else `preferred`), shrunk until its
// frame fits. A window reopened after its screen went or shrank, or after
// being dragged partly off it, thus never opens out of reach.
ViewerWindowPlace placeViewerWindow(const std::optional<ViewerWindowPlace>& last, QSize preferred,
                                    const QRect& available);

}  // namespace hx
