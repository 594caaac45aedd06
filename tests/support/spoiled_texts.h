#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/codec/json_fwd.h"

namespace hx::test {

// Bytes a peer may send that are not UTF-8, for the readers of its JSON:
// `message` as JSON text once for each of its texts (at any depth), that
// text holding a byte that is never UTF-8 (0xFF), named by its JSON pointer;
// then the text with a stray 0xFF between its members, and the text cut
// inside a character of a text that ends it ("日本" cut after one byte of 本).
std::vector<std::pair<std::string, std::string>> spoiledTexts(const Json& message);

}  // namespace hx::test
