#include "core/codec/base64.h"

#include <gtest/gtest.h>

namespace hx {
namespace {

Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Base64Case {
  std::string_view plain;
  std::string_view standard;
  std::string_view url;
};

// RFC 4648 section 10 vectors plus bytes that use the two alphabet-specific symbols.
const Base64Case base64Cases[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
};

TEST(Base64, EncodesAndDecodesBothAlphabets) {
  for (const auto& c : base64Cases) {
    const Bytes plain = toBytes(c.plain);
    EXPECT_EQ(base64Encode(plain), c.standard);
    EXPECT_EQ(base64UrlEncode(plain), c.url);
    EXPECT_EQ(base64Decode(c.standard), plain) << c.standard;
    EXPECT_EQ(base64UrlDecode(c.url), plain) << c.url;
  }
}

TEST(Base64, RefusesBadStandardText) {
  const std::string_view bad[] = {
      "Zg",        // padding missing
      "Zg=",       // short padding
      "Z===",      // too much padding
      "Zm9v\n",    // line break
      "Zm 9v",     // space
      "-_-_",      // URL-safe symbols
      "Zh==",      // non-zero bits under the padding
      "Zg==Zg==",  // padding in the middle
      "=Zg=",      // padding first
      "Zm9v====",  // a padding-only block
  };
  for (auto text : bad) EXPECT_FALSE(base64Decode(text)) << text;
}

TEST(Base64, ReadsUrlTextOnlyOnceItIsBase64) {
  const std::pair<std::string_view, std::optional<Bytes>> cases[] = {
      {"Zg", toBytes("f")},
      {"Zg==", toBytes("f")},             // padded form also read
      {"Zg=", toBytes("f")},              // padded up to a whole block
      {"+/+/", toBytes("\xfb\xff\xbf")},  // only "-" and "_" are mapped back
      {"", Bytes{}},
      {"Z", std::nullopt},  // no byte has a one-character form
      {"Zg===", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zh", std::nullopt},  // non-zero bits under the padding
      {"Zm9v$", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(base64UrlDecode(text), bytes) << text;
}

}  // namespace
}  // namespace hx
