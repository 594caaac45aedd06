#pragma once

// An independent reading of an H.265 Annex-B stream: ffmpeg decodes it
// (stopping at the first error) and traces its headers, from which each
// picture's QP is read.

#include <vector>

#include "core/base/bytes.h"

namespace hx::test {

struct HevcStreamCheck {
  // Pictures ffmpeg decoded; every access unit decoded when this equals their number.
  int decodedPictures = 0;
  bool decodeFailed = false;
  // The QP of each picture's first slice (26 + init_qp_minus26 + slice_qp_delta).
  std::vector<int> pictureQPs;
  // Whether any picture set may vary its QP below the slice's (cu_qp_delta).
  bool blockQPDeltas = false;
};

HevcStreamCheck checkHevcStream(const std::vector<Bytes>& accessUnits);

}  // namespace hx::test
