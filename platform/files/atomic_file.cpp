#include "platform/files/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace hx {
namespace {

constexpr std::string_view kTemporarySuffix = ".tmp-";

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

void writeAll(int fd, std::string_view contents, const std::filesystem::path& path) {
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write", path);
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::filesystem::path folderOf(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// The rename is only durable once the folder's entry is on the disk too.
void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(errno, "cannot open folder", folder);
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) fail(error, "cannot flush folder", folder);
}

}  // namespace

void replaceFileAtomically(const std::filesystem::path& path, std::string_view contents,
                           mode_t mode) {
  std::string pattern = path.string() + std::string(kTemporarySuffix) + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) fail(errno, "cannot create a file beside", path);
  const std::filesystem::path temporary(name.data());
  int error = 0;
  std::string step;
  if (::fchmod(fd, mode) != 0) {
    error = errno, step = "cannot set the mode of";
  } else {
    try {
      writeAll(fd, contents, temporary);
    } catch (...) {
      ::close(fd);
      ::unlink(temporary.c_str());
      throw;
    }
    if (::fsync(fd) != 0) error = errno, step = "cannot flush";
  }
  if (::close(fd) != 0 && error == 0) error = errno, step = "cannot close";
  if (error != 0) {
    ::unlink(temporary.c_str());
    fail(error, step, temporary);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    fail(error, "cannot replace", path);
  }
  syncFolder(folderOf(path));
}

void removeStaleReplacements(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + std::string(kTemporarySuffix);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folderOf(path), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

}  // namespace hx
