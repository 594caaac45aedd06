#pragma once

#include <string>
#include <string_view>

namespace hx {

// `text` as one word of a POSIX shell command line: between single quotes,
// each single quote inside written as '\''.
std::string shellQuoted(std::string_view text);

}  // namespace hx
