#include "core/codec/property_list_value.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

using Array = PropertyListValue::Array;

TEST(PropertyListValue, ComparesAsPropertyListsAndKeepsItsJsonKind) {
  EXPECT_EQ(PropertyListValue(0), PropertyListValue(0.0));
  EXPECT_EQ(PropertyListValue(Array{1, "a"}), PropertyListValue(Array{1.0, "a"}));
  EXPECT_NE(PropertyListValue(Array{1, "a"}), PropertyListValue(Array{"a", 1}));
  EXPECT_NE(PropertyListValue(Array{1}), PropertyListValue(Array{1, 1}));
  EXPECT_NE(PropertyListValue(1), PropertyListValue(true));
  EXPECT_NE(PropertyListValue(0), PropertyListValue(false));
  EXPECT_NE(PropertyListValue(0.5), PropertyListValue(0));
  EXPECT_NE(PropertyListValue("1"), PropertyListValue(1));
  // 2^53 + 1 has no double of its own; it must not equal the rounded real.
  EXPECT_NE(PropertyListValue(std::int64_t{9007199254740993}),
            PropertyListValue(9007199254740992.0));
  EXPECT_NE(PropertyListValue(std::numeric_limits<std::int64_t>::max()),
            PropertyListValue(9223372036854775808.0));

  const Json json = parseJson(R"({"a":1,"b":1.5,"c":true,"d":"x","e":[1,["y"]]})");
  const auto definition = fromJson<PropertyListDictionary>(json);
  EXPECT_NE(definition.at("a").get<std::int64_t>(), nullptr);
  EXPECT_NE(definition.at("b").get<double>(), nullptr);
  EXPECT_EQ(toJson(definition), json);
  for (const char* bad : {R"({"a":null})", R"({"a":{"b":1}})", R"({"a":[{}]})"}) {
    EXPECT_THROW(decodeJson<PropertyListDictionary>(bad), DecodeError) << bad;
  }
}

}  // namespace
}  // namespace hx
