#pragma once

// Small text rules that several chat records share.

#include <string>
#include <string_view>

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

}  // namespace hx::chat_text
