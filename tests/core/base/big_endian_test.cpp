#include "core/base/big_endian.h"

#include <gtest/gtest.h>

namespace hx {
namespace {

TEST(BigEndian, WritesAndReadsMostSignificantFirst) {
  Bytes out;
  appendBigEndian<std::uint32_t>(out, 0x01020304);
  appendBigEndian<std::uint16_t>(out, 0xA0B0);
  appendBigEndian<std::uint64_t>(out, 0xFFFFFFFF00000001);
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 0xA0, 0xB0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1}));

  const ByteView view(out);
  EXPECT_EQ(readBigEndian<std::uint32_t>(view), 0x01020304u);
  EXPECT_EQ(readBigEndian<std::uint16_t>(view.subspan(4)), 0xA0B0u);
  EXPECT_EQ(readBigEndian<std::uint64_t>(view.subspan(6)), 0xFFFFFFFF00000001u);
  // Widths that are no integer type, as binary property lists use them.
  EXPECT_EQ(readBigEndian(view.first(3)), 0x010203u);
  EXPECT_EQ(readBigEndian(view.first(0)), 0u);
}

}  // namespace
}  // namespace hx
