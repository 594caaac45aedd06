#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// How the git views name a file by its repository path: "/" is the only
// separator, searched from the end.
namespace hx::GitPath {

// The text after the last "/"; the whole path when it has no "/" or nothing
// follows the last one (git lists an untracked folder as "dir/").
std::string_view fileName(std::string_view path);

// The text before the last "/"; empty when the path has no "/".
std::string_view directory(std::string_view path);

// A path in git's quoted form, as git writes one that holds a double quote, a
// backslash, a control character or any byte above 0x7F: in double quotes,
// with C escapes (\t, \", \\ ...) and three-digit octal bytes.
struct QuotedPath {
  std::string path;    // the bytes it stands for
  std::size_t length;  // of the quoted text, both quotes included
};

// The quoted path at the start of `text` (which begins with '"'); nothing when
// it is not one (no closing quote, an unknown escape).
std::optional<QuotedPath> readQuoted(std::string_view text);

}  // namespace hx::GitPath
