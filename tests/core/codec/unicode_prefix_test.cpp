// Cutting text after a number of user-perceived characters: the ASCII short
// cut must agree with the grapheme rules, CR LF included.

#include <gtest/gtest.h>

#include <string>

#include "core/codec/unicode_text.h"

namespace hx {
namespace {

TEST(UnicodePrefix, CutsAfterWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string expected;
  };
  const Case cases[] = {
      {"Hello there", 5, "Hello"},
      {"Hi", 10, "Hi"},
      {"", 3, ""},
      {"a\r\nb", 2, "a\r\n"},  // CR LF is one character
      {"a\rb", 2, "a\r"},
      {"e\u0301tude", 1, "e\u0301"},  // the accent stays with its letter
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467x", 1, "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
      {"abc\u00e9def", 4, "abc\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(Unicode::prefixOfGraphemes(c.text, c.count), c.expected) << c.text;
}

}  // namespace
}  // namespace hx
