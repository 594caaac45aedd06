#include "remote/viewer/gamepad_profile.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string defaultBindingsJson() { return dumpJson(Codec<std::map<std::string, std::string>>::encode(GamepadProfile::defaultBindings())); }

TEST(GamepadProfile, FirstStartIsOffWithTheDefaults) {
  const GamepadProfile profile;
  EXPECT_FALSE(profile.enabled);
  EXPECT_EQ(profile.bindings, GamepadProfile::defaultBindings());
  EXPECT_EQ(profile.deadzone, 0.2);
  EXPECT_EQ(profile.sensitivity, 0.6);
  EXPECT_EQ(GamepadProfile::defaultBindings().size(), 23u);
  for (const auto& control : GamepadProfile::controls()) EXPECT_TRUE(GamepadProfile::defaultBindings().contains(control)) << control;
}

// Decoding is all or nothing: any stored object that is not complete and
// well typed gives nothing, never a mix of stored and default values.
TEST(GamepadProfile, DecodingRefusesAnyIncompleteOrMistypedObject) {
  const std::string bindings = R"({"A":"k44"})";
  const struct {
    const char* what;
    std::string json;
  } refused[] = {
      {"not JSON", "{enabled"},
      {"not an object", "[1,2]"},
      {"no sensitivity", R"({"enabled":true,"bindings":)" + bindings + R"(,"deadzone":0.3})"},
      {"no bindings", R"({"enabled":true,"deadzone":0.3,"sensitivity":1})"},
      {"enabled as text", R"({"enabled":"yes","bindings":)" + bindings + R"(,"deadzone":0.3,"sensitivity":1})"},
      {"a binding not text", R"({"enabled":true,"bindings":{"A":44},"deadzone":0.3,"sensitivity":1})"},
      {"deadzone as text", R"({"enabled":true,"bindings":)" + bindings + R"(,"deadzone":"0.3","sensitivity":1})"},
      {"null sensitivity", R"({"enabled":true,"bindings":)" + bindings + R"(,"deadzone":0.3,"sensitivity":null})"},
  };
  for (const auto& c : refused) EXPECT_FALSE(GamepadProfile::decode(bytes(c.json))) << c.what;
}

TEST(GamepadProfile, KeepsWhatItDoesNotKnowAndWritesBackExactlyFourMembers) {
  const auto decoded = GamepadProfile::decode(bytes(
      R"({"enabled":true,"bindings":{"A":"k100","B":"none","Paddle 1":"k4","X":"macro"},)"
      R"("deadzone":0.9,"sensitivity":3,"theme":"dark"})"));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->enabled);
  const std::map<std::string, std::string> expected{{"A", "k100"}, {"B", "none"}, {"Paddle 1", "k4"}, {"X", "macro"}};
  EXPECT_EQ(decoded->bindings, expected);
  // Outside the page's slider ranges, kept as stored.
  EXPECT_EQ(decoded->deadzone, 0.9);
  EXPECT_EQ(decoded->sensitivity, 3.0);

  const Bytes encoded = decoded->encode();
  const Json json = parseJson(std::string(encoded.begin(), encoded.end()));
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json.size(), 4u);
  EXPECT_FALSE(json.contains("theme"));
  EXPECT_EQ(json["bindings"]["Paddle 1"], "k4");
  EXPECT_EQ(json["bindings"]["B"], "none");
  const auto again = GamepadProfile::decode(encoded);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bindings, expected);
}

TEST(GamepadProfile, AProfileDifferingOnlyInEnabledStoresAllDefaultBindings) {
  GamepadProfile profile;
  profile.enabled = true;
  const Bytes encoded = profile.encode();
  const std::string text(encoded.begin(), encoded.end());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(parseJson(text), parseJson(R"({"enabled":true,"bindings":)" + defaultBindingsJson() +
                                       R"(,"deadzone":0.2,"sensitivity":0.6})"));
}

TEST(GamepadProfile, TheCatalogListsItsSixtyNineTargetsInTheirGroups) {
  const auto& catalog = GamepadProfile::catalog();
  ASSERT_EQ(catalog.size(), 69u);
  const struct {
    std::size_t index;
    const char* identifier;
    const char* label;
  } expected[] = {
      {0, "none", "None"},  {1, "m0", "Left click"}, {7, "right", "Scroll right"}, {8, "k4", "A"},
      {33, "k29", "Z"},     {34, "k44", "Space"},    {39, "k225", "Shift"},        {46, "k79", "→"},
      {47, "k39", "0"},     {48, "k30", "1"},        {56, "k38", "9"},             {57, "k58", "F1"},
      {68, "k69", "F12"},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(catalog[e.index].identifier, e.identifier) << e.index;
    EXPECT_EQ(catalog[e.index].label, e.label) << e.index;
  }
  std::set<std::string> identifiers;
  for (const auto& entry : catalog) identifiers.insert(entry.identifier);
  EXPECT_EQ(identifiers.size(), catalog.size()) << "an identifier listed twice";
}

}  // namespace
}  // namespace hx
