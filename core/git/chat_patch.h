#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Diff text as it moves between the host and a device: the preview cut that
// keeps a long diff within one chat line, and the unified diff made of one
// file change that Codex reports.
namespace hx::ChatPatch {

// UTF-8 bytes of diff text a preview keeps.
inline constexpr std::size_t previewByteLimit = 98304;

// Ends a cut preview. It starts with a line feed, so it always stands on a
// line of its own. 33 UTF-8 bytes.
inline constexpr std::string_view truncationNotice = "\n\u2026 showing the first 96 KiB \u2026";

// The text unchanged when it fits the limit; otherwise its first
// previewByteLimit bytes, a character cut there repaired into one U+FFFD, and
// the notice. Cutting a cut text again gives the same text.
std::string truncatedForPreview(std::string_view text);

// git's unified diff for one file change. `kind` is "add", "delete" or
// anything else for an update; `movePath` is the new path of a rename.
// A body that is already a whole diff, or already has its file header lines
// or hunks, is kept; the bare content of an added or deleted file becomes one
// hunk. Paths are written as given.
std::string unifiedDiff(std::string_view path, std::string_view kind,
                        const std::optional<std::string>& movePath, std::string_view body);

}  // namespace hx::ChatPatch
