#include "host/simulator/simulator_window.h"

#include <algorithm>
#include <cmath>

namespace hx {

namespace {

// The overlap of two rectangles; nothing when they do not overlap.
std::optional<WindowRect> intersection(const WindowRect& a, const WindowRect& b) {
  const double x = std::max(a.x, b.x);
  const double y = std::max(a.y, b.y);
  const double maxX = std::min(a.maxX(), b.maxX());
  const double maxY = std::min(a.maxY(), b.maxY());
  if (!(maxX > x && maxY > y)) return std::nullopt;
  return WindowRect{x, y, maxX - x, maxY - y};
}

double clampUnit(double value) {
  if (std::isnan(value) || value < 0) return 0;
  return std::min(value, 1.0);
}

}  // namespace

bool SimulatorWindow::isSameTarget(const SimulatorWindow& other) const {
  const auto relativeScreen = [](const SimulatorWindow& w) {
    return WindowRect{w.screen.x - w.frame.x, w.screen.y - w.frame.y, w.screen.width,
                      w.screen.height};
  };
  return id == other.id && pid == other.pid && deviceID == other.deviceID &&
         orientation == other.orientation && frame.width == other.frame.width &&
         frame.height == other.frame.height && relativeScreen(*this) == relativeScreen(other);
}

NormalizedRect SimulatorWindow::normalizedScreenRect() const {
  // An empty overlap is all zero rather than the infinite origin of a null
  // rectangle: the value goes to the viewer in JSON, which has no infinity.
  const auto visible = intersection(screen, frame);
  if (!visible) return {};
  return {(visible->x - frame.x) / frame.width, (visible->y - frame.y) / frame.height,
          visible->width / frame.width, visible->height / frame.height};
}

std::optional<NormalizedPoint> SimulatorWindow::screenPoint(NormalizedPoint point,
                                                            bool clamp) const {
  const NormalizedRect n = normalizedScreenRect();
  const NormalizedPoint q{(point.x - n.x) / n.width, (point.y - n.y) / n.height};
  if (clamp) return NormalizedPoint{clampUnit(q.x), clampUnit(q.y)};
  if (!q.isValid()) return std::nullopt;
  return q;
}

NormalizedPoint SimulatorWindow::digitizerPoint(NormalizedPoint p) const {
  if (orientation == "landscapeLeft") return {1 - p.y, p.x};
  if (orientation == "landscapeRight") return {p.y, 1 - p.x};
  if (orientation == "portraitUpsideDown") return {1 - p.x, 1 - p.y};
  return p;
}

bool SimulatorWindow::isOnScreen(WindowList& windows) const {
  const auto info = windows.window(id);
  return info && info->ownerPid == pid && info->onScreen && info->bounds &&
         info->bounds->width == frame.width && info->bounds->height == frame.height;
}

}  // namespace hx
