#include "core/codec/property_list.h"

#include <gtest/gtest.h>

#include <string>

namespace hx {
namespace {

constexpr PropertyListLimits roomy{
    .bytes = 1 << 24, .depth = 64, .objects = 1 << 20, .contentBytes = 1 << 24};

PropertyList text(std::string s) { return {std::move(s)}; }

// `levels` arrays, each holding the next, the innermost holding one string.
PropertyList nested(std::size_t levels) {
  PropertyList list = text("x");
  for (std::size_t i = 0; i < levels; ++i) list = {PropertyList::Array{std::move(list)}};
  return list;
}

TEST(PropertyList, RoundTripKeepsKindsOrderAndText) {
  const PropertyList list{PropertyList::Dictionary{
      {"zeta", text("last key first")},
      {"alpha", {Bytes{0, 1, 2, 0xFF}}},
      {"empty data", {Bytes{}}},
      {"caf\xC3\xA9 \xF0\x9F\xA6\x8A", text("\xE6\x97\xA5\xE6\x9C\xAC")},
      {"list",
       {PropertyList::Array{text(""), {PropertyList::Array{}}, {PropertyList::Dictionary{}}}}},
      {"long", text(std::string(70000, 'q'))},
  }};
  const Bytes encoded = encodeBinaryPropertyList(list);
  ASSERT_GE(encoded.size(), 8u);
  EXPECT_EQ(std::string(encoded.begin(), encoded.begin() + 8), "bplist00");
  EXPECT_EQ(decodeBinaryPropertyList(encoded, roomy), list);
  ASSERT_NE(list.find("alpha"), nullptr);
  EXPECT_EQ(list.find("missing"), nullptr);
  EXPECT_EQ(text("a").find("a"), nullptr);
}

TEST(PropertyList, WritingRefusesWhatCannotBeReadBackTheSame) {
  const PropertyList bad[] = {
      text(std::string("a\0b", 3)),
      text("\xC3"),
      {PropertyList::Dictionary{{"k", text("1")}, {"k", text("2")}}},
  };
  for (const auto& list : bad) EXPECT_THROW(encodeBinaryPropertyList(list), PropertyListError);
}

TEST(PropertyList, LimitsHoldExactly) {
  struct Case {
    const char* what;
    PropertyList list;
    PropertyListLimits limits;
    bool accepted;
  };
  // nested(4): four arrays and a string, five levels and five values, one byte of text.
  const auto with = [](auto change) {
    PropertyListLimits limits = roomy;
    change(limits);
    return limits;
  };
  const std::size_t size = encodeBinaryPropertyList(nested(4)).size();
  const Case cases[] = {
      {"depth 5 of 5", nested(4), with([](auto& l) { l.depth = 5; }), true},
      {"depth 5 of 4", nested(4), with([](auto& l) { l.depth = 4; }), false},
      {"5 values of 5", nested(4), with([](auto& l) { l.objects = 5; }), true},
      {"5 values of 4", nested(4), with([](auto& l) { l.objects = 4; }), false},
      {"1 content byte of 1", nested(4), with([](auto& l) { l.contentBytes = 1; }), true},
      {"1 content byte of 0", nested(4), with([](auto& l) { l.contentBytes = 0; }), false},
      {"size of size", nested(4), with([&](auto& l) { l.bytes = size; }), true},
      {"size of size - 1", nested(4), with([&](auto& l) { l.bytes = size - 1; }), false},
  };
  for (const Case& c : cases) {
    const Bytes encoded = encodeBinaryPropertyList(c.list);
    if (c.accepted) {
      EXPECT_EQ(decodeBinaryPropertyList(encoded, c.limits), c.list) << c.what;
    } else {
      EXPECT_THROW(decodeBinaryPropertyList(encoded, c.limits), PropertyListError) << c.what;
    }
  }
}

TEST(PropertyList, SharedObjectsCountOncePerReference) {
  // Equal strings are written once and referred to from every place they stand.
  PropertyList::Array many(100, text("same"));
  const Bytes encoded = encodeBinaryPropertyList({many});
  EXPECT_LT(encoded.size(), 100u * 5);
  auto limits = roomy;
  limits.contentBytes = 400;
  EXPECT_EQ(decodeBinaryPropertyList(encoded, limits), PropertyList{many});
  limits.contentBytes = 399;
  EXPECT_THROW(decodeBinaryPropertyList(encoded, limits), PropertyListError);
}

}  // namespace
}  // namespace hx
