#include "host/clipboard/byte_count_text.h"

#include <gtest/gtest.h>

namespace hx {
namespace {

TEST(FileByteCountText, DecimalUnitsWithTheDigitsThatSaySomething) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "Zero KB"},          {1, "1 byte"},         {999, "999 bytes"},       {1000, "1 KB"},
      {393216, "393 KB"},      {999499, "999 KB"},    {999500, "1.0 MB"},       {1500000, "1.5 MB"},
      {33554432, "33.6 MB"},   {2250000000, "2.25 GB"}, {3000000000000, "3.00 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(fileByteCountText(bytes), text) << bytes;
}

}  // namespace
}  // namespace hx
