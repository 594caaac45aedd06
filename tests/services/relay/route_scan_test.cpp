#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "services/relay/route_scan.h"

namespace hx::relay {
namespace {

// The quick reading takes the plain form of a route and leaves everything
// else to the full JSON reading, which then decides.
TEST(RouteScanTest, TakesOnlyPlainFlatRoutes) {
  struct Case {
    const char* text;
    bool taken;
  };
  const std::vector<Case> cases{
      {R"({"type":"route","to":"a","toEndpoint":"chat","payload":"QQ=="})", true},
      {R"( { "payload" : "" , "to":"a", "toEndpoint":"desktop", "type":"route", "n": -1.5e+3, "b": true, "z": null } )", true},
      {R"({"type":"route","to":"a","toEndpoint":"chat","payload":"QQ==","type":"devices"})", false},
      {R"({"type":"route","to":"a","toEndpoint":"chat"})", false},
      {R"({"type":"route","to":"a","toEndpoint":"chat","payload":7})", false},
      {R"({"type":"route","to":"a","toEndpoint":"chat","payload":"Q\/Q="})", false},
      {R"({"type":"route","to":"a","toEndpoint":"chat","payload":"QQ==","counts":{}})", false},
      {R"({"type":"route","to":"a","toEndpoint":"chat","payload":"QQ==",})", false},
      {R"({"type":"route","to":"a","toEndpoint":"chat","payload":"QQ=="} x)", false},
      {R"({"type":"route","to":"a","toEndpoint":"chat","payload":"QQ==","n":01})", false},
      {R"({"type":"route","to":"a","toEndpoint":"chat","payload":"QQ==","n":1.})", false},
      {R"({"type":"route","to":"\u00e9","toEndpoint":"chat","payload":"QQ=="})", false},
      {"{\"type\":\"route\",\"to\":\"\xc3\xa9\",\"toEndpoint\":\"chat\",\"payload\":\"QQ==\"}", false},
      {R"({"type":"route","to":"a","toEndpoint":"chat","payload":"QQ==")", false},
      {R"([])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto fields = scanRoute(c.text);
    EXPECT_EQ(fields.has_value(), c.taken) << c.text;
  }
  const auto fields = scanRoute(R"({"type":"route","to":"host","toEndpoint":"desktop","payload":"QUI="})");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->to, "host");
  EXPECT_EQ(fields->toEndpoint, "desktop");
  EXPECT_EQ(fields->payload, "QUI=");
}

// Long strings are read eight bytes at a time: one odd byte anywhere in
// them, at every place within a word and in the tail past the last word,
// still sends the text to the full reading, and a plain one is taken whole.
TEST(RouteScanTest, FindsAnOddByteAnywhereInALongString) {
  struct Kind {
    const char* name;
    char byte;
    bool plain;
  };
  const Kind kinds[] = {{"control byte", '\x1f', false},
                        {"backslash", '\\', false},
                        {"byte past ASCII", '\xc3', false},
                        {"delete", '\x7f', true},
                        {"space", ' ', true}};
  for (const Kind& kind : kinds) {
    for (std::size_t at = 0; at < 27; ++at) {
      std::string payload(27, 'Q');
      payload[at] = kind.byte;
      const std::string text =
          R"({"type":"route","to":"a","toEndpoint":"chat","payload":")" + payload + R"("})";
      const auto fields = scanRoute(text);
      ASSERT_EQ(fields.has_value(), kind.plain) << kind.name << " at " << at;
      if (fields) {
        EXPECT_EQ(fields->payload, payload) << kind.name << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace hx::relay
