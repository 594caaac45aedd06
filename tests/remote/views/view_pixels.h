#pragma once

#include <QColor>
#include <QDir>
#include <QImage>
#include <QString>
#include <cstdlib>
#include <string>
#include <vector>

#include "remote/gitviews/qt/view_style.h"

namespace hx::test {

// A colour at `opacity` laid over an opaque `under`, as the screen shows it.
inline QColor over(ViewColor color, QColor under) {
  const double a = color.opacity;
  return QColor::fromRgbF(float(color.red * a + under.redF() * (1 - a)),
                          float(color.green * a + under.greenF() * (1 - a)),
                          float(color.blue * a + under.blueF() * (1 - a)));
}

inline bool near(QColor a, QColor b, int tolerance = 3) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

inline std::string describe(QColor c) {
  return "rgb(" + std::to_string(c.red()) + "," + std::to_string(c.green()) + "," +
         std::to_string(c.blue()) + ")";
}

// Runs of pixels down column `x` that pass `test`: {first y, length} each.
template <class Test>
std::vector<std::pair<int, int>> runsDown(const QImage& image, int x, Test test) {
  std::vector<std::pair<int, int>> runs;
  for (int y = 0; y < image.height(); ++y) {
    if (!test(image.pixelColor(x, y))) continue;
    if (!runs.empty() && runs.back().first + runs.back().second == y) {
      ++runs.back().second;
    } else {
      runs.push_back({y, 1});
    }
  }
  return runs;
}

// Where a test's pictures are kept for a person to look at.
inline QString screenshotPath(const QString& name) {
  const QString folder = QString(HX_BINARY_DIR) + "/screenshots/remote-views";
  QDir().mkpath(folder);
  return folder + "/" + name;
}

}  // namespace hx::test
