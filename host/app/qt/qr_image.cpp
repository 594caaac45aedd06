#include "host/app/qt/qr_image.h"

#include <QPainter>

namespace hx {

QImage qrImage(const QrCode& code, int scale) {
  QImage image(code.width * scale, code.width * scale, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < code.width; ++y)
    for (int x = 0; x < code.width; ++x)
      if (code.dark(x, y)) painter.fillRect(x * scale, y * scale, scale, scale, Qt::black);
  return image;
}

QImage qrCardImage(const QrCode& code, int scale, int side, int padding) {
  const QImage scaled = qrImage(code, scale).scaled(side, side, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  QImage card(side + 2 * padding, side + 2 * padding, QImage::Format_RGB32);
  card.fill(Qt::white);
  QPainter painter(&card);
  painter.drawImage(padding, padding, scaled);
  return card;
}

}  // namespace hx
