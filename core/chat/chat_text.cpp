#include "core/chat/chat_text.h"

#include <array>

#include "core/codec/unicode_text.h"

namespace hx::chat_text {
namespace {

constexpr std::array<std::string_view, 3> kWideLineBreaks = {"\xC2\x85", "\xE2\x80\xA8",
                                                             "\xE2\x80\xA9"};

// The byte length of the line break that starts (atFront) or ends `text`, or 0.
std::size_t lineBreakAt(std::string_view text, bool atFront) {
  if (text.empty()) return 0;
  const char edge = atFront ? text.front() : text.back();
  if (edge == '\n' || edge == '\r' || edge == '\v' || edge == '\f') return 1;
  for (std::string_view lineBreak : kWideLineBreaks) {
    if (atFront ? text.starts_with(lineBreak) : text.ends_with(lineBreak)) return lineBreak.size();
  }
  return 0;
}

}  // namespace

std::string_view trimLineBreaks(std::string_view text) {
  while (const std::size_t n = lineBreakAt(text, true)) text.remove_prefix(n);
  while (const std::size_t n = lineBreakAt(text, false)) text.remove_suffix(n);
  return text;
}

std::string_view firstLine(std::string_view text) {
  std::size_t end = text.find_first_of("\n\r\v\f");
  for (std::string_view lineBreak : kWideLineBreaks) {
    end = std::min(end, text.find(lineBreak));
  }
  return text.substr(0, end);
}

std::string withoutBoldMarkers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, 2, "**") == 0) {
      at += 2;
    } else {
      out.push_back(text[at++]);
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

std::string headingFrom(std::string_view text, std::size_t maxCharacters,
                        std::string_view fallback) {
  const std::string plain = withoutBoldMarkers(firstLine(text));
  const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(plain);
  if (trimmed.empty()) return std::string(fallback);
  return Unicode::prefixOfGraphemes(trimmed, maxCharacters);
}

}  // namespace hx::chat_text
