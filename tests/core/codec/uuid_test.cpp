#include "core/codec/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace hx {
namespace {

TEST(Uuid, WritesUpperCaseAndReadsEitherCase) {
  auto lower = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  auto upper = Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(lower->toString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
}

TEST(Uuid, RefusesOtherText) {
  const std::string_view bad[] = {
      "",
      "0f8fad5b-d9cb-469f-a165-70867728950",    // short
      "0f8fad5b-d9cb-469f-a165-70867728950e0",  // long
      "0f8fad5bd-9cb-469f-a165-70867728950e",   // hyphen misplaced
      "0f8fad5b-d9cb-469f-a165-70867728950g",   // not hex
      "{f8fad5b-d9cb-469f-a165-70867728950e}",
      "0f8fad5b d9cb 469f a165 70867728950e",
  };
  for (auto text : bad) EXPECT_FALSE(Uuid::parse(text)) << text;
}

TEST(Uuid, RandomIsVersionFourAndDistinct) {
  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    const Uuid u = Uuid::random();
    EXPECT_EQ(u.bytes()[6] >> 4, 4);
    EXPECT_EQ(u.bytes()[8] >> 6, 2);
    EXPECT_EQ(Uuid::parse(u.toString()), u);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace hx
