#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Unicode rules shared by records that compare or clean free text (UTF-8).
namespace hx::Unicode {

// The text without white space and line breaks at either end: the space
// separators (Zs), tab, line feed to carriage return, U+0085, U+2028, U+2029.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// The text without white space at either end: the space separators (Zs) and
// tab. Line breaks stay.
std::string_view trimWhitespace(std::string_view text);

// The text with every such white space and line break removed, wherever it stands.
std::string withoutWhitespaceAndNewlines(std::string_view text);

// The pieces between runs of such white space, in order; a run at either end or
// inside never yields an empty piece.
std::vector<std::string_view> splitAtWhitespace(std::string_view text);

bool isValidUtf8(std::string_view text);

// The length of the well-formed character that starts `text` (not empty), or,
// when it is ill-formed, the negated length of its maximal subpart (at least
// 1): the bytes a decoder consumes before it knows the sequence cannot be
// completed. Overlong forms, surrogates and code points past U+10FFFF are
// ill-formed.
std::ptrdiff_t utf8Sequence(std::string_view text);

// The text's UTF-16 code units; ill-formed UTF-8 becomes U+FFFD.
std::u16string toUtf16(std::string_view text);

// The text with every ill-formed UTF-8 sequence replaced by one U+FFFD per
// maximal subpart, so a character cut after some of its bytes becomes exactly
// one U+FFFD. Valid text comes back unchanged.
std::string replacingInvalidUtf8(std::string_view text);

// Whether any character is a control (Cc) or format (Cf) character. Invalid
// UTF-8 counts as U+FFFD, which is neither.
bool containsControlOrFormat(std::string_view text);

// Full lower-casing without a locale (one character may become several).
// Invalid UTF-8 becomes U+FFFD.
std::string lowercased(std::string_view text);

// Canonical composition (NFC). Invalid UTF-8 becomes U+FFFD.
std::string composed(std::string_view text);

// Only the characters of the general categories letter (L*) and number (N*).
std::string lettersAndNumbers(std::string_view text);

// The first `count` user-perceived characters (extended grapheme clusters),
// so a cut never splits an accent from its letter or an emoji sequence.
// Invalid UTF-8 becomes U+FFFD.
std::string prefixOfGraphemes(std::string_view text, std::size_t count);

// How many user-perceived characters (extended grapheme clusters) the text
// holds, counted as prefixOfGraphemes cuts. Invalid UTF-8 counts as U+FFFD.
std::size_t graphemeCount(std::string_view text);

// Where an ICU regular expression first matches in the text: the byte offset
// and byte length of the whole match, or nothing. The text is searched as it
// is (ill-formed UTF-8 is read as U+FFFD without moving the offsets). Throws
// std::invalid_argument for a pattern ICU does not accept.
struct TextRange {
  std::size_t offset = 0;
  std::size_t length = 0;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};
std::optional<TextRange> firstMatch(std::string_view text, std::string_view pattern);

}  // namespace hx::Unicode
