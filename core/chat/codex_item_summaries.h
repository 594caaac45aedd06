#pragma once

// How a Codex command, file change, tool call or web search becomes the
// title and detail of its trace step. Pure, and never failing: values of the
// wrong type count as absent.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/json_fwd.h"

namespace hx::codex_items {

// The longest command title, web-search query in a title, diff block and tool
// text, in characters.
inline constexpr std::size_t kCommandTitleCharacters = 240;
inline constexpr std::size_t kSearchTitleCharacters = 64;
inline constexpr std::size_t kDiffBlockCharacters = 4000;
inline constexpr std::size_t kToolTextCharacters = 4000;

// A command given as an array of strings: the script of `sh -c script` (and
// the like), else the words joined with blanks; empty for anything else.
std::string commandFromArray(const Json* value);
// The command without a shell invocation ("/bin/zsh -lc '…'") around it.
std::string unwrapShellCommand(std::string_view command);
// The command's lines joined with single blanks.
std::string oneLineCommand(std::string_view command);
// "$ command", a line break and the output (or the output alone when it
// already starts with "$ ").
std::string commandDetail(std::string_view command, std::string_view output);
// The first three parsed actions as one line ("Read a.c → Searched src for
// \"x\""); nothing when none gives a piece.
std::optional<std::string> commandActionSummary(const Json* value);

struct FileChange {
  std::string path;
  std::optional<std::string> diff;
  friend bool operator==(const FileChange&, const FileChange&) = default;
};

// The changes of a file-change item: a list of {path, diff} objects, or an
// object keyed by path (in ascending path order).
std::vector<FileChange> fileChanges(const Json* value);
// "--- path", a line break and the trimmed diff, for each change with one.
std::vector<std::string> diffSections(const std::vector<FileChange>& changes);
// A tool's arguments, result or error as at most 4000 characters of text.
std::string toolText(const Json* value);
// The query of a web-search item, possibly empty.
std::string webSearchQuery(const Json& item);

// The part after the last slash, trailing slashes ignored ("/" stays "/").
std::string lastPathComponent(std::string_view path);

}  // namespace hx::codex_items
