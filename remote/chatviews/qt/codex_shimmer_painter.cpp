#include "remote/chatviews/qt/codex_shimmer_painter.h"

#include <QLinearGradient>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "remote/gitviews/qt/view_style.h"

namespace hx {
namespace {

// Three box passes approach a Gaussian; the blur radius is taken as twice
// its deviation.
void boxBlur(QImage& image, double radius) {
  const int r = std::max(1, int(std::lround(radius / 2)));
  const int w = image.width();
  const int h = image.height();
  std::vector<int> sums(std::size_t(std::max(w, h)) + 1);
  const auto pass = [&](bool horizontal) {
    const int lines = horizontal ? h : w;
    const int length = horizontal ? w : h;
    std::vector<QRgb> line(static_cast<std::size_t>(length));
    for (int l = 0; l < lines; ++l) {
      auto at = [&](int i) -> QRgb& {
        return reinterpret_cast<QRgb*>(horizontal ? image.scanLine(l)
                                                  : image.scanLine(i))[horizontal ? i : l];
      };
      for (int i = 0; i < length; ++i) line[std::size_t(i)] = at(i);
      for (int channel = 0; channel < 4; ++channel) {
        const int shift = channel * 8;
        sums[0] = 0;
        for (int i = 0; i < length; ++i)
          sums[std::size_t(i) + 1] =
              sums[std::size_t(i)] + int((line[std::size_t(i)] >> shift) & 0xff);
        for (int i = 0; i < length; ++i) {
          const int from = std::max(0, i - r);
          const int to = std::min(length, i + r + 1);
          const int mean = (sums[std::size_t(to)] - sums[std::size_t(from)]) / (2 * r + 1);
          QRgb& pixel = at(i);
          pixel = (pixel & ~(QRgb(0xff) << shift)) | (QRgb(mean) << shift);
        }
      }
    }
  };
  for (int i = 0; i < 3; ++i) {
    pass(true);
    pass(false);
  }
}

QPainter::CompositionMode compositionOf(ShimmerBlendMode mode) {
  switch (mode) {
    case ShimmerBlendMode::normal:
      return QPainter::CompositionMode_SourceOver;
    case ShimmerBlendMode::plusLighter:
      return QPainter::CompositionMode_Plus;
    case ShimmerBlendMode::screen:
      return QPainter::CompositionMode_Screen;
  }
  return QPainter::CompositionMode_SourceOver;
}

}  // namespace

ShimmerClock& ShimmerClock::shared() {
  static ShimmerClock* clock = new ShimmerClock;
  return *clock;
}

ShimmerClock::ShimmerClock() {
  timer_.setInterval(int(std::lround(1000 / CodexShimmer::framesPerSecond)));
  connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

void ShimmerClock::setSource(std::function<double()> seconds) { source_ = std::move(seconds); }

double ShimmerClock::seconds() const {
  if (source_) return source_();
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void ShimmerClock::attach(QWidget* widget) {
  const auto same = [&](const QPointer<QWidget>& w) { return w == widget; };
  if (std::ranges::none_of(widgets_, same)) widgets_.emplace_back(widget);
  if (!timer_.isActive()) timer_.start();
}

void ShimmerClock::detach(QWidget* widget) {
  std::erase_if(widgets_, [&](const QPointer<QWidget>& w) { return !w || w == widget; });
  if (widgets_.empty()) timer_.stop();
}

void ShimmerClock::tick() {
  std::erase_if(widgets_, [](const QPointer<QWidget>& w) { return !w; });
  if (widgets_.empty()) return timer_.stop();
  for (const auto& widget : widgets_) widget->update();
}

const QImage& ShimmerPainter::band(QSize size, qreal ratio, const CodexShimmerConfig& config) {
  const BandKey key{size, ratio, config};
  if (bandKey_ == key) return band_;
  bandKey_ = key;
  const double w = size.width() / ratio;
  const double h = size.height() / ratio;
  const double margin = 2 * config.blur + 2;
  // The gradient rectangle, blurred before it is tilted.
  QImage flat(
      QSize(int(std::ceil((w + 2 * margin) * ratio)), int(std::ceil((h + 2 * margin) * ratio))),
      QImage::Format_ARGB32_Premultiplied);
  flat.fill(Qt::transparent);
  {
    QPainter p(&flat);
    p.scale(ratio, ratio);
    QLinearGradient gradient(0, margin, 0, margin + h);
    QColor edge = ViewStyle::color(config.highlight);
    QColor centre = edge;
    edge.setAlphaF(0);
    centre.setAlphaF(float(config.highlightOpacity));
    gradient.setColorAt(0, edge);
    gradient.setColorAt(0.5, centre);
    gradient.setColorAt(1, edge);
    p.fillRect(QRectF(margin, margin, w, h), gradient);
  }
  boxBlur(flat, config.blur * ratio);
  // The tilted band on a canvas wide enough for any shift of a sweep.
  const double angle = CodexShimmer::bandAngleDegrees * M_PI / 180;
  const double boxW =
      std::abs((w + 2 * margin) * std::cos(angle)) + std::abs((h + 2 * margin) * std::sin(angle));
  const double boxH =
      std::abs((w + 2 * margin) * std::sin(angle)) + std::abs((h + 2 * margin) * std::cos(angle));
  band_ = QImage(QSize(int(std::ceil(boxW * ratio)), int(std::ceil(boxH * ratio))),
                 QImage::Format_ARGB32_Premultiplied);
  band_.setDevicePixelRatio(ratio);
  band_.fill(Qt::transparent);
  QPainter p(&band_);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.translate(boxW / 2, boxH / 2);
  p.rotate(CodexShimmer::bandAngleDegrees);
  flat.setDevicePixelRatio(ratio);
  p.drawImage(QPointF(-(w / 2 + margin), -(h / 2 + margin)), flat);
  return band_;
}

void ShimmerPainter::paint(QPainter& painter, const QPointF& at, const QImage& glyphs,
                           const CodexShimmerConfig& config, double phase, bool reduceMotion) {
  if (reduceMotion) {
    painter.drawImage(at, glyphs);
    return;
  }
  const qreal ratio = glyphs.devicePixelRatio();
  const double w = glyphs.width() / ratio;
  const double h = glyphs.height() / ratio;
  QImage frame(glyphs.size(), QImage::Format_ARGB32_Premultiplied);
  frame.setDevicePixelRatio(ratio);
  frame.fill(Qt::transparent);
  QImage highlight = frame;
  {
    QPainter p(&highlight);
    const QImage& tilted = band(glyphs.size(), ratio, config);
    const double bandW = tilted.width() / ratio;
    const double bandH = tilted.height() / ratio;
    p.drawImage(
        QPointF((w - bandW) / 2 + CodexShimmer::bandShift(w, h, phase, config), (h - bandH) / 2),
        tilted);
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.drawImage(QPointF(0, 0), glyphs);
  }
  {
    QPainter p(&frame);
    p.fillRect(QRectF(0, 0, w, h), ViewStyle::color(config.tint));
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.drawImage(QPointF(0, 0), glyphs);
    p.setCompositionMode(compositionOf(config.blendMode));
    p.drawImage(QPointF(0, 0), highlight);
  }
  painter.drawImage(at, frame);
}

}  // namespace hx
