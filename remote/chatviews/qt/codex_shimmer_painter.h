#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QTimer>
#include <functional>
#include <optional>
#include <vector>

#include "remote/chatviews/codex_shimmer.h"

class QPainter;
class QWidget;

namespace hx {

// The clock every shimmer reads its phase from, so all of them move in
// step, and the one 30 fps timer that repaints them, running only while a
// shimmer is shown.
class ShimmerClock : public QObject {
 public:
  static ShimmerClock& shared();

  // Seconds since the shared epoch; the steady clock unless a test gives
  // its loop's.
  void setSource(std::function<double()> seconds);
  double seconds() const;

  // A widget drawing a shimmer asks for frames while it does.
  void attach(QWidget* widget);
  void detach(QWidget* widget);
  bool running() const { return timer_.isActive(); }

 private:
  ShimmerClock();
  void tick();

  std::function<double()> source_;
  std::vector<QPointer<QWidget>> widgets_;
  QTimer timer_;
};

// Draws content as a shimmer: the content's glyphs in the tint, with the
// highlight band over them. The band is drawn once per size and
// configuration and only moved per frame, since the phase moves nothing
// else.
class ShimmerPainter {
 public:
  // `glyphs` is the content drawn in its own colours at the painter's
  // device pixel ratio; only its coverage is used. Under reduce motion the
  // content is drawn as it is.
  void paint(QPainter& painter, const QPointF& at, const QImage& glyphs,
             const CodexShimmerConfig& config, double phase, bool reduceMotion);

 private:
  const QImage& band(QSize size, qreal ratio, const CodexShimmerConfig& config);

  struct BandKey {
    QSize size;
    qreal ratio = 1;
    CodexShimmerConfig config;
    bool operator==(const BandKey&) const = default;
  };
  std::optional<BandKey> bandKey_;
  QImage band_;
};

}  // namespace hx
