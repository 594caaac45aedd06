// Cutting and counting text by user-perceived characters (the ASCII short cut
// must agree with the grapheme rules, CR LF included), and where an ICU
// pattern matches, in bytes of the UTF-8 text.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/codec/unicode_text.h"

namespace hx {
namespace {

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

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
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467x", 1,
       "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
      {"abc\u00e9def", 4, "abc\u00e9"},
      {"abce\u0301f", 4, "abce\u0301"},  // a mark right after an ASCII prefix joins it
      {"ab\r\n", 3, "ab\r\n"},
      // Clusters longer than the first look at the text, and a cut far in.
      {"\U0001F468" + repeated("\u200D\U0001F469", 12) + "x", 1,
       "\U0001F468" + repeated("\u200D\U0001F469", 12)},
      {repeated("e\u0301", 200) + repeated("z", 100000), 150, repeated("e\u0301", 150)},
      {repeated("e\u0301", 3) + repeated("\u00e9", 100000), 5,
       repeated("e\u0301", 3) + "\u00e9\u00e9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Unicode::prefixOfGraphemes(c.text, c.count), c.expected) << c.text;
}

TEST(UnicodePrefix, CountsWholeCharacters) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"Hello", 5},
      {"a\r\nb", 3},
      {"e\u0301tude", 5},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467x", 2},
      {"ab\xC3", 3},  // a cut character counts as one U+FFFD
  };
  for (const auto& [text, count] : cases) {
    EXPECT_EQ(Unicode::graphemeCount(text), count) << text;
    EXPECT_EQ(Unicode::graphemeCount(Unicode::prefixOfGraphemes(text, count)), count) << text;
  }
}

TEST(UnicodePrefix, FirstMatchInBytes) {
  struct Case {
    std::string text;
    std::string pattern;
    std::optional<Unicode::TextRange> expected;
  };
  const Case cases[] = {
      {"Limit. Try again at 3:05 PM.", R"((?i)try again at\s+([^\n]+?)\.?\s*$)",
       Unicode::TextRange{7, 21}},
      {"\u00e9\u00e9 try AGAIN at\u00a05", R"((?i)try again at\s+)", Unicode::TextRange{5, 14}},
      {"a\xFF try again at 1", "try again at",
       Unicode::TextRange{3, 12}},  // offsets past a bad byte
      {"nothing here", "try", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Unicode::firstMatch(c.text, c.pattern), c.expected) << c.text;
  EXPECT_THROW(Unicode::firstMatch("x", "("), std::invalid_argument);
}

}  // namespace
}  // namespace hx
