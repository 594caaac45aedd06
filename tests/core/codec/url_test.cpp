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

TEST(Url, RefusesTextThatIsNotAUrl) {
  for (const char* text :
       {"https://relay example", "https://h/\x01", "https://h/%zz", "https://h/%4", "https://h/<x>",
        "https://h:80a/", "1https://h", "https://[::1/", "https://h/\xC3\xA9",
        "https://h:1:2/", "https://::1/"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
}

}  // namespace
}  // namespace hx
