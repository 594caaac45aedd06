// Lower-casing: ASCII text takes a byte-wise path, anything else goes through
// ICU; both must give what full lower-casing gives.

#include <gtest/gtest.h>

#include <string>

#include "core/codec/unicode_text.h"

namespace hx {
namespace {

TEST(UnicodeCase, LowercasesAsFullCaseMapping) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"", ""},
      {"agentMessage", "agentmessage"},
      {"AGENT_MESSAGE", "agent_message"},
      {"already lower 123 -_:;[]@`{}", "already lower 123 -_:;[]@`{}"},
      // A non-ASCII character anywhere sends the whole text through ICU,
      // whose ASCII letters must still come down.
      {"\xC3\x80" "Bc", "\xC3\xA0" "bc"},                 // ÀBc
      {"Stra\xC3\x9F" "E", "stra\xC3\x9F" "e"},       // ß stays
      {"\xC4\xB0", "i\xCC\x87"},                      // İ becomes two characters
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},               // fullwidth A
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},             // ill-formed byte: U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(Unicode::lowercased(c.text), c.lower) << c.text;
}

TEST(UnicodeCase, AsciiPathAgreesWithIcuForEveryAsciiCharacter) {
  // An appended "é" forces the ICU path; without it the same characters take
  // the byte-wise one.
  const std::string accent = "\xC3\xA9";
  for (int byte = 0; byte < 0x80; ++byte) {
    const std::string text = std::string("x") + static_cast<char>(byte) + "Y";
    const std::string throughIcu = Unicode::lowercased(text + accent);
    ASSERT_TRUE(throughIcu.ends_with(accent)) << byte;
    EXPECT_EQ(Unicode::lowercased(text), throughIcu.substr(0, throughIcu.size() - accent.size())) << byte;
  }
}

}  // namespace
}  // namespace hx
