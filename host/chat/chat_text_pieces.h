#pragma once

// Long texts the host posts into a room travel as several lines, so that no
// single packet carries a long text.

#include <cstddef>
#include <string_view>
#include <vector>

namespace hx::chat {

// `text` cut into pieces of at most `maxScalars` Unicode scalars, in order;
// a UTF-8 sequence is never split (a continuation byte never starts a
// piece). An empty text gives no piece.
std::vector<std::string_view> scalarPieces(std::string_view text, std::size_t maxScalars);

}  // namespace hx::chat
