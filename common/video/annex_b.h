#pragma once

#include "core/base/bytes.h"

namespace hx {

// Appends an encoded sample to `out` as an Annex-B byte stream: the sample's
// NAL units each stand behind a 4-byte big-endian length, which becomes the
// start code 00 00 00 01. False, with `out` as it was, when the sample is 4
// bytes or shorter, a length is 0 or runs past the sample, or 1 to 3 bytes
// are left over after the last unit.
bool appendAnnexB(ByteView lengthPrefixed, Bytes& out);

}  // namespace hx
