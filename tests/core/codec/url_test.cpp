#include "core/codec/url.h"

#include <gtest/gtest.h>

namespace hx {
namespace {

TEST(Url, SplitsEveryPart) {
  const auto url = Url::parse("https://me:pw@relay.example:8443/a%2Fb/?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->user, "me");
  EXPECT_EQ(url->password, "pw");
  EXPECT_EQ(url->host, "relay.example");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->path, "/a%2Fb/");
  EXPECT_EQ(url->decodedPath(), "/a/b/");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "frag");
}

TEST(Url, PresentButEmptyPartsAreNotAbsent) {
  const auto url = Url::parse("https://@h/?#");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->user, "");
  EXPECT_EQ(url->query, "");
  EXPECT_EQ(url->fragment, "");
  const auto plain = Url::parse("https://h");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->user || plain->query || plain->fragment || plain->port);
  EXPECT_EQ(plain->path, "");
}

TEST(Url, Ipv6HostAndRelativeReferences) {
  const auto v6 = Url::parse("https://[::1]:443/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "443");
  const auto relative = Url::parse("relay.example/path");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->scheme, "");
  EXPECT_FALSE(relative->host);
}

// Between brackets RFC 3986 allows an IPv6 address or the IPvFuture form only.
TEST(Url, BracketsHoldOnlyAnIpLiteral) {
  struct Case {
    const char* host;  // between the brackets
    bool accepted;
  };
  const Case cases[] = {
      {"::1", true},
      {"::", true},
      {"2001:db8::1", true},
      {"2001:DB8:0:0:8:800:200C:417A", true},
      {"1:2:3:4:5:6:7::", true},
      {"::2:3:4:5:6:7:8", true},
      {"::ffff:192.0.2.128", true},
      {"1:2:3:4:5:6:192.0.2.128", true},
      {"v1.fe80::a+en1", true},
      {"V7.a:b", true},
      {"", false},
      {"relay.example", false},
      {"localhost", false},
      {"192.0.2.1", false},
      {"1:2:3:4:5:6:7", false},  // seven groups without "::"
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7:8::", false},  // "::" must stand for one group at least
      {"1::2::3", false},
      {":::", false},
      {":1::2", false},
      {"12345::1", false},
      {"::g", false},
      {"::ffff:192.0.2.256", false},
      {"::ffff:192.0.02.1", false},  // no leading zeros in an IPv4 part
      {"::ffff:192.0.2", false},
      {"::1:192.0.2.1:1", false},  // IPv4 only at the end
      {"fe80::1%25en0", false},    // zone identifiers are not RFC 3986
      {"v1.", false},
      {"v.x", false},
      {"vg.x", false},
      {"v1.a/b", false},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("https://[") + c.host + "]:443/x";
    const auto url = Url::parse(text);
    EXPECT_EQ(url.has_value(), c.accepted) << text;
    if (url) {
      EXPECT_EQ(url->host, c.host);
    }
  }
}

TEST(Url, RefusesTextThatIsNotAUrl) {
  for (const char* text :
       {"https://relay example", "https://h/\x01", "https://h/%zz", "https://h/%4", "https://h/<x>",
        "https://h:80a/", "1https://h", "https://[::1/", "https://h/\xC3\xA9", "https://h:1:2/",
        "https://::1/"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
}

}  // namespace
}  // namespace hx
