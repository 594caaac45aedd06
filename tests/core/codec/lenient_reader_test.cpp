#include "core/codec/lenient_reader.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"

namespace hx {
namespace {

TEST(LenientReader, TypedReadingPassesOverOtherTypes) {
  const Json item = parseJson(
      R"({"a":null,"b":5,"c":"text","d":2.0,"e":2.5,"f":true,"g":[{"x":1}],"h":[1],"i":{}})");
  const LenientReader r(item);
  EXPECT_EQ(*r.string({"a", "b", "c"}), "text");
  EXPECT_EQ(r.string({"a", "b"}), nullptr);
  EXPECT_EQ(r.integer({"a", "c", "b"}), 5);
  EXPECT_EQ(r.integer({"e", "d"}), 2);  // 2.5 is no integer, 2.0 is
  EXPECT_EQ(r.integer({"f"}), std::nullopt);
  EXPECT_EQ(r.boolean({"b", "f"}), true);
  EXPECT_EQ(r.arrayOfObjects({"h", "g"}), &item["g"]);
  EXPECT_EQ(r.array({"h", "g"}), &item["h"]);
  EXPECT_EQ(r.object({"g", "i"}), &item["i"]);
}

TEST(LenientReader, FirstPresentStopsAtNull) {
  const Json item = parseJson(R"({"a":null,"b":5})");
  const LenientReader r(item);
  const Json* first = r.firstPresent({"missing", "a", "b"});
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->is_null());
  EXPECT_EQ(r.firstPresent({"missing"}), nullptr);
  // Not an object: no keys at all.
  const Json list = parseJson("[1]");
  EXPECT_EQ(LenientReader(list).firstPresent({"0"}), nullptr);
}

TEST(ReplacingInvalidUtf8, OneReplacementPerMaximalInvalidPart) {
  EXPECT_EQ(Unicode::replacingInvalidUtf8("ok \u00E9"), "ok \u00E9");
  EXPECT_EQ(Unicode::replacingInvalidUtf8("\x82\xAC!"), "\uFFFD\uFFFD!");
  EXPECT_EQ(Unicode::replacingInvalidUtf8("a\xE2\x82"), "a\uFFFD");  // a cut three-byte character
  // Long runs of ASCII around the faults, on and off eight-byte boundaries.
  EXPECT_EQ(Unicode::replacingInvalidUtf8("abcdefgh\xFFijklmnopq"), "abcdefgh\uFFFDijklmnopq");
  EXPECT_EQ(Unicode::replacingInvalidUtf8("abcdefghijk\u00E9lmnopqrstu\xE2\x82"),
            "abcdefghijk\u00E9lmnopqrstu\uFFFD");
  EXPECT_EQ(Unicode::replacingInvalidUtf8("abcdefghijklmnop"), "abcdefghijklmnop");
}

}  // namespace
}  // namespace hx
