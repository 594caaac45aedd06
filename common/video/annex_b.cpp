#include "common/video/annex_b.h"

#include "core/base/big_endian.h"

namespace hx {

bool appendAnnexB(ByteView lengthPrefixed, Bytes& out) {
  if (lengthPrefixed.size() <= 4) return false;
  const std::size_t start = out.size();
  // One copy, then the length fields are rewritten in place.
  out.insert(out.end(), lengthPrefixed.begin(), lengthPrefixed.end());
  std::size_t at = start;
  while (out.size() - at >= 4) {
    const std::size_t length = readBigEndian<std::uint32_t>(ByteView(out).subspan(at, 4));
    if (length == 0 || length > out.size() - at - 4) {
      out.resize(start);
      return false;
    }
    out[at] = 0;
    out[at + 1] = 0;
    out[at + 2] = 0;
    out[at + 3] = 1;
    at += 4 + length;
  }
  if (at != out.size()) {
    out.resize(start);
    return false;
  }
  return true;
}

}  // namespace hx
