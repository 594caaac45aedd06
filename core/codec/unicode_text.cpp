#include "core/codec/unicode_text.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uregex.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/base/error.h"

namespace hx::Unicode {
namespace {

// UTF-8 forms of every character trimWhitespaceAndNewlines() removes.
// clang-format off
constexpr auto whitespace = std::to_array<std::string_view>({
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",  // U+2028
    "\xE2\x80\xA9",  // U+2029
    "\xE2\x80\xAF",  // U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
});
// clang-format on

// The byte length of the white space character that starts `text`, or 0. A
// character of the set only ever starts at a character boundary.
std::size_t whitespaceAtFront(std::string_view text) {
  for (std::string_view space : whitespace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

bool isLineBreak(std::string_view space) {
  return space == "\n" || space == "\v" || space == "\f" || space == "\r" || space == "\xC2\x85" ||
         space == "\xE2\x80\xA8" || space == "\xE2\x80\xA9";
}

std::string_view trimmed(std::string_view text, bool keepLineBreaks) {
  const auto stripOne = [&](bool atFront) {
    for (std::string_view space : whitespace) {
      if (keepLineBreaks && isLineBreak(space)) continue;
      if (atFront && text.starts_with(space)) {
        text.remove_prefix(space.size());
        return true;
      }
      if (!atFront && text.ends_with(space)) {
        text.remove_suffix(space.size());
        return true;
      }
    }
    return false;
  };
  while (stripOne(true)) {
  }
  while (stripOne(false)) {
  }
  return text;
}

std::string toUtf8(const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  const auto* source = reinterpret_cast<const UChar*>(text.data());
  u_strToUTF8(nullptr, 0, &length, source, static_cast<int32_t>(text.size()), &status);
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, &length, source, static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) throw Error("UTF-16 conversion failed");
  return out;
}

}  // namespace

std::ptrdiff_t utf8Sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size() || byte(i) < low || byte(i) > high) {
      return -static_cast<std::ptrdiff_t>(i);
    }
    low = 0x80;
    high = 0xBF;
  }
  return static_cast<std::ptrdiff_t>(length);
}

std::u16string toUtf16(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), length, &length, text.data(), static_cast<int32_t>(text.size()),
                       0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) throw Error("UTF-8 conversion failed");
  return out;
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
  return trimmed(text, /*keepLineBreaks=*/false);
}

std::string_view trimWhitespace(std::string_view text) {
  return trimmed(text, /*keepLineBreaks=*/true);
}

std::string withoutWhitespaceAndNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (const std::size_t n = whitespaceAtFront(text)) {
      text.remove_prefix(n);
    } else {
      out.push_back(text.front());
      text.remove_prefix(1);
    }
  }
  return out;
}

std::vector<std::string_view> splitAtWhitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Printable ASCII other than the space is the common case and never white space.
    const std::size_t n = (byte > 0x20 && byte < 0x7F) ? 0 : whitespaceAtFront(text.substr(i));
    if (n == 0) {
      ++i;
      continue;
    }
    if (i > start) pieces.push_back(text.substr(start, i - start));
    i += n;
    start = i;
  }
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

bool isValidUtf8(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  return status != U_INVALID_CHAR_FOUND && status != U_ILLEGAL_CHAR_FOUND;
}

std::string replacingInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t validFrom = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII, the bulk of most texts, eight bytes at a time.
    for (std::uint64_t word = 0; i + sizeof word <= text.size(); i += sizeof word) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
    }
    if (i == text.size()) break;
    const std::ptrdiff_t n = utf8Sequence(text.substr(i));
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    out.append(text.substr(validFrom, i - validFrom));
    out.append("\xEF\xBF\xBD");
    i += static_cast<std::size_t>(-n);
    validFrom = i;
  }
  out.append(text.substr(validFrom));
  return out;
}

bool containsControlOrFormat(std::string_view text) {
  const std::u16string source = toUtf16(text);
  for (std::size_t i = 0; i < source.size();) {
    UChar32 c;
    U16_NEXT(source.data(), i, source.size(), c);
    if ((U_GET_GC_MASK(c) & (U_GC_CC_MASK | U_GC_CF_MASK)) != 0) return true;
  }
  return false;
}

std::string lowercased(std::string_view text) {
  // Item types, phases and statuses are ASCII words: their lower case is the
  // byte-wise one, and the UTF-16 round trip below is most of the cost.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const std::u16string source = toUtf16(text);
  const auto* src = reinterpret_cast<const UChar*>(source.data());
  const auto srcLength = static_cast<int32_t>(source.size());
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strToLower(nullptr, 0, src, srcLength, "", &status);
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(reinterpret_cast<UChar*>(out.data()), length, src, srcLength, "", &status);
  if (U_FAILURE(status)) throw Error("lower-casing failed");
  return toUtf8(out);
}

std::string composed(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) throw Error("NFC data unavailable");
  const std::u16string source = toUtf16(text);
  const auto* src = reinterpret_cast<const UChar*>(source.data());
  const auto srcLength = static_cast<int32_t>(source.size());
  const int32_t length = unorm2_normalize(nfc, src, srcLength, nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) throw Error("NFC failed");
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  unorm2_normalize(nfc, src, srcLength, reinterpret_cast<UChar*>(out.data()), length, &status);
  if (U_FAILURE(status)) throw Error("NFC failed");
  return toUtf8(out);
}

std::string lettersAndNumbers(std::string_view text) {
  const std::u16string source = toUtf16(text);
  std::u16string kept;
  for (std::size_t i = 0; i < source.size();) {
    const std::size_t start = i;
    UChar32 c;
    U16_NEXT(source.data(), i, source.size(), c);
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) {
      kept.append(source, start, i - start);
    }
  }
  return toUtf8(kept);
}

namespace {

bool isPlainAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
         text.find("\r\n") == std::string_view::npos;
}

using BreakIterator = std::unique_ptr<UBreakIterator, decltype(&ubrk_close)>;

BreakIterator graphemeBreaks(const std::u16string& source) {
  UErrorCode status = U_ZERO_ERROR;
  BreakIterator breaks(ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(source.data()),
                                 static_cast<int32_t>(source.size()), &status),
                       &ubrk_close);
  if (U_FAILURE(status)) throw Error("grapheme breaking failed");
  return breaks;
}

}  // namespace

std::string prefixOfGraphemes(std::string_view text, std::size_t count) {
  // In ASCII every character is a cluster of its own except CR LF; most
  // titles and previews are ASCII, and a break iterator per call is dear.
  // The first count + 1 bytes decide: the byte after the cut must begin a
  // character of its own.
  if (isPlainAscii(text.substr(0, count + 1))) return std::string(text.substr(0, count));
  // Only the start of the text decides where its first characters end: read
  // a window that grows until the cut lies inside it, so that a preview of a
  // long streamed answer costs what one of a short answer does.
  const std::size_t size = text.size();
  for (std::size_t window = count > size / 4 ? size : 4 * count + 16;;
       window = window > size / 2 ? size : 2 * window) {
    std::size_t take = std::min(window, size);
    // A whole character at the window's end, as the text has it.
    while (take < text.size() && take > 0 &&
           (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80)
      --take;
    const bool whole = take == text.size();
    std::u16string source = toUtf16(text.substr(0, take));
    const BreakIterator breaks = graphemeBreaks(source);
    int32_t end = ubrk_first(breaks.get());
    std::size_t found = 0;
    for (; found < count; ++found) {
      const int32_t next = ubrk_next(breaks.get());
      if (next == UBRK_DONE) break;
      end = next;
    }
    // A cut at the window's edge may still grow by what follows it.
    if (whole || (found == count && static_cast<std::size_t>(end) < source.size())) {
      source.resize(static_cast<std::size_t>(end));
      return toUtf8(source);
    }
  }
}

std::size_t graphemeCount(std::string_view text) {
  if (isPlainAscii(text)) return text.size();
  const std::u16string source = toUtf16(text);
  const BreakIterator breaks = graphemeBreaks(source);
  std::size_t count = 0;
  ubrk_first(breaks.get());
  while (ubrk_next(breaks.get()) != UBRK_DONE) ++count;
  return count;
}

std::optional<TextRange> firstMatch(std::string_view text, std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  // UTF-8 texts keep their byte offsets as ICU's native indexes.
  const std::unique_ptr<UText, decltype(&utext_close)> patternText(
      utext_openUTF8(nullptr, pattern.data(), static_cast<int64_t>(pattern.size()), &status),
      &utext_close);
  UParseError where{};
  const std::unique_ptr<URegularExpression, decltype(&uregex_close)> expression(
      uregex_openUText(patternText.get(), 0, &where, &status), &uregex_close);
  if (U_FAILURE(status))
    throw std::invalid_argument("not a regular expression: " + std::string(pattern));
  const std::unique_ptr<UText, decltype(&utext_close)> subject(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status),
      &utext_close);
  uregex_setUText(expression.get(), subject.get(), &status);
  if (U_FAILURE(status)) throw Error("regular expression search failed");
  if (!uregex_findNext(expression.get(), &status) || U_FAILURE(status)) return std::nullopt;
  const int64_t start = uregex_start64(expression.get(), 0, &status);
  const int64_t end = uregex_end64(expression.get(), 0, &status);
  if (U_FAILURE(status) || start < 0 || end < start) return std::nullopt;
  return TextRange{static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)};
}

}  // namespace hx::Unicode
