#include "tests/support/temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace hx::test {

namespace {

std::filesystem::path sharedTemporaryFolder() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

std::filesystem::path madeIn(const std::filesystem::path& base) {
  std::string pattern = (base / "halvix-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  return pattern;
}

}  // namespace

TempFolder::TempFolder() : path_(madeIn(sharedTemporaryFolder())) {}

TempFolder::TempFolder(const std::filesystem::path& base) {
  if (std::filesystem::create_directories(base)) std::filesystem::permissions(base, std::filesystem::perms(0755));
  path_ = madeIn(base);
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // A test may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace hx::test
