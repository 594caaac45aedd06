#pragma once

// Between the desktop's clipboard and the protocol's ClipboardContent: reads
// the clipboard as copied files (loaded into memory) or text, writes a
// received content onto it (files staged in a private folder first, then
// their paths on the clipboard), and prunes old staging folders.
//
// The bridge holds no state. Staging folders outlive the write that made
// them, because the clipboard refers to their files until something else is
// copied; the next file write, or the next incoming clipboard stream, prunes
// those older than a day.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/protocol/clipboard_content.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/runtime/task.h"

namespace hx::ClipboardBridge {

// The folder inside the host's temporary folder that holds every staging folder.
inline constexpr std::string_view stagingFolderName = "HalvixClipboard";
// Its name in earlier versions, whose leftovers are pruned beside it.
inline constexpr std::string_view formerStagingFolderName = "TessaryClipboard";
// A staging entry older than this goes at the next prune.
inline constexpr std::chrono::seconds stagingLifetime{86400};

std::filesystem::path stagingRoot(const std::filesystem::path& temporaryFolder);

// The clipboard as a content: its copied files, when there are any (loaded
// on a thread of their own), else its text (not held to the text limit);
// nothing when it holds neither. Throws what readFiles throws.
Task<std::optional<ClipboardContent>> read(Pasteboard& board);

// Loads up to 64 files of at most 32 MiB together, in order, and validates
// the content (ClipboardContent::validate). No file, or more than 64, is
// oversizedMessage; otherwise as readFile.
ClipboardContent readFiles(const std::vector<std::filesystem::path>& files);

// Loads one regular file of at most `budget` bytes, named after the path's
// last component. A folder, a link or anything else gives unavailable
// "Choose files, not folders."; a larger file "Files must be under 32 MiB.",
// or oversizedMessage when it grew past the budget while being read; the
// file system's failures throw FileError.
ClipboardFile readFile(const std::filesystem::path& file, std::int64_t budget);

// Puts `content` on the clipboard and gives the paths of the staged files
// (none for text). The content is validated first: refused content leaves
// the clipboard and the staging root untouched. Files go into a new folder
// <stagingRoot>/<UUID>, each written whole before it appears; a failure
// removes that folder. The clipboard refusing the text gives unavailable
// "Couldn't copy.", refusing the files "Couldn't copy files." (and the
// folder goes). Writing files prunes the staging root first, and the former
// one beside it when the root has the current name.
std::vector<std::filesystem::path> write(const ClipboardContent& content, Pasteboard& board,
                                         const std::filesystem::path& stagingRoot, WallTime now);

// Removes every entry of `root` last changed more than stagingLifetime before
// `now`. Never fails: what cannot be listed or removed stays.
void pruneStaging(const std::filesystem::path& root, WallTime now);

// The same for a staging root of an earlier version, which nothing writes to
// any more: it goes itself once empty.
void pruneFormerStaging(const std::filesystem::path& formerRoot, WallTime now);

}  // namespace hx::ClipboardBridge
