#include "core/chat/chat_number_format.h"

#include <gtest/gtest.h>

namespace hx {
namespace {

TEST(ChatNumberFormatTest, IntegersAreGroupedAsTheLocaleWritesThem) {
  struct Case {
    const char* locale;
    std::int64_t value;
    const char* text;
  };
  for (const Case& c :
       {Case{"en_US", 12345, "12,345"}, Case{"en_US", 272000, "272,000"}, Case{"en_US", 999, "999"},
        Case{"en_US", -1000000, "-1,000,000"}, Case{"de_DE", 12345, "12.345"}}) {
    EXPECT_EQ(ChatNumberFormat(c.locale).integer(c.value), c.text) << c.locale << " " << c.value;
  }
}

}  // namespace
}  // namespace hx
