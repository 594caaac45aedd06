#include "core/codec/base64.h"

#include <gtest/gtest.h>

#include <string>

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

// The check reads sixteen bytes at a time and the rest one by one: every
// byte value, at places in the blocks, at their edges and in the tail, is
// taken exactly when it is in the alphabet, as the decoder takes it.
TEST(Base64, ChecksEveryByteWhereverItStands) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (const std::size_t at : {0, 5, 15, 16, 31, 32, 38}) {
    for (int value = 0; value < 256; ++value) {
      const char byte = static_cast<char>(value);
      std::string text(40, 'Q');
      text[at] = byte;
      const bool inAlphabet = kAlphabet.find(byte) != std::string_view::npos;
      EXPECT_EQ(isCanonicalBase64(text), inAlphabet) << "byte " << value << " at " << at;
      EXPECT_EQ(base64Decode(text).has_value(), inAlphabet) << "byte " << value << " at " << at;
    }
  }
}

// Length and padding, short and past a block: the check answers as the
// decoder reads.
TEST(Base64, ChecksCanonicalTextAsTheDecoderReadsIt) {
  const std::string block(32, 'Q');
  const struct {
    std::string text;
    bool canonical;
  } cases[] = {
      {"", true},
      {"QQ==", true},
      {"QUI=", true},
      {"QUJD", true},
      {"+/+/", true},
      {block + "QQ==", true},
      {block + "QUI=", true},
      // Wrong padding.
      {"QQ=", false},
      {"Q===", false},
      {"====", false},
      {"QQ==QQ==", false},
      {"=QUJ", false},
      {"=" + block.substr(1), false},
      // Non-zero bits under the padding.
      {"QR==", false},
      {"QUJ=", false},
      {block + "QR==", false},
      {block + "QUJ=", false},
      // Characters outside the alphabet.
      {"-_-_", false},
      {"QU J", false},
      {"QUJ\n", false},
      {block.substr(4) + "QU$D", false},
      // Lengths that are not whole blocks.
      {"Q", false},
      {"QQ", false},
      {"QUJ", false},
      {"QUJDQ", false},
      {block + "QUJ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCanonicalBase64(c.text), c.canonical) << c.text;
    EXPECT_EQ(base64Decode(c.text).has_value(), c.canonical) << c.text;
  }
}

}  // namespace
}  // namespace hx
