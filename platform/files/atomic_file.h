#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace hx {

// Replaces `path` with `contents` so that a reader, or the next start after a
// crash or power loss, sees either the old file or the new one whole: the bytes
// go to a new file beside it ("<name>.tmp-XXXXXX", created with `mode`), are
// flushed to the disk, and the new file is renamed over the old one.
// Throws std::system_error naming the path; the old file is then untouched.
void replaceFileAtomically(const std::filesystem::path& path, std::string_view contents,
                           mode_t mode);

// Removes the leftovers of replacements that a crash cut short. Only for the
// owner of `path`, while no replacement of it is under way.
void removeStaleReplacements(const std::filesystem::path& path);

}  // namespace hx
