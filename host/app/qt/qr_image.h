#pragma once

#include <QImage>

#include "host/app/pairing_pane_model.h"

namespace hx {

// The code as a black-on-white image, each module `scale` pixels square.
QImage qrImage(const QrCode& code, int scale);

// The code as the pairing card draws it: enlarged to `side` without
// smoothing (hard module edges), on white with `padding` pixels around it,
// which are the code's quiet zone.
QImage qrCardImage(const QrCode& code, int scale, int side, int padding);

}  // namespace hx
