#include <gtest/gtest.h>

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

}  // namespace
}  // namespace hx::relay
