#pragma once

// Small text rules that several chat records share.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace hx::chat_text {

// The text before its first line break (line feed, carriage return, vertical
// tab, form feed, U+0085, U+2028 or U+2029); the whole text when it has none.
std::string_view firstLine(std::string_view text);

// The text without line breaks (as firstLine counts them) at either end;
// spaces and tabs stay.
std::string_view trimLineBreaks(std::string_view text);

// The text with every "**" (bold marker) taken out.
std::string withoutBoldMarkers(std::string_view text);

// A one-line heading from free text: its first line without bold markers,
// trimmed, cut to `maxCharacters` characters; `fallback` when that is empty.
std::string headingFrom(std::string_view text, std::size_t maxCharacters,
                        std::string_view fallback);

// The pieces joined with `separator` between them.
std::string joined(const std::vector<std::string>& pieces, std::string_view separator);

// Whether `word` is one of `words` (compared exactly).
template <std::size_t N>
constexpr bool isOneOf(std::string_view word, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace hx::chat_text
