// File lists another application put on the clipboard ("text/uri-list",
// "x-special/gnome-copied-files"). Whatever they hold, only absolute local
// paths without NUL come out, and writing those paths back out as a list
// and reading it again gives the very same paths.
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/pasteboard/file_uri_list.h"

namespace {

void checkPaths(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    if (!path.is_absolute() || path.native().find('\0') != std::string::npos) std::abort();
  }
  if (hx::FileUriList::fromUriList(hx::FileUriList::uriList(paths)) != paths) std::abort();
  if (hx::FileUriList::fromCopiedFiles(hx::FileUriList::copiedFiles(paths)) != paths) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = hx::fuzz::text(data, size);
  checkPaths(hx::FileUriList::fromUriList(text));
  checkPaths(hx::FileUriList::fromCopiedFiles(text));
  return 0;
}
