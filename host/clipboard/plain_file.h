#pragma once

#include <cstdint>
#include <filesystem>

#include "core/base/posix_file.h"

namespace hx {

// A copied file about to be read for a peer: it must be a regular file, not
// a folder, a link or a device. Refusals throw ConnectionFault unavailable
// "Choose files, not folders."; the file system's failures FileError.

// The size of the file at `path` (the path itself, not where a link points).
std::int64_t plainFileSize(const std::filesystem::path& path);

// The file opened for reading without following a link, and its size taken
// through the descriptor: what is read is what was checked, whatever
// replaced the path since.
struct PlainFile {
  UniqueFd fd;
  std::int64_t size = 0;

  static PlainFile open(const std::filesystem::path& path);
};

}  // namespace hx
