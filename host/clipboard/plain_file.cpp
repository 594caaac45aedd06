#include "host/clipboard/plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/protocol/connection_fault.h"

namespace hx {
namespace {

ConnectionFault notPlainFiles() { return ConnectionFault::unavailable("Choose files, not folders."); }

}  // namespace

std::int64_t plainFileSize(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw FileError("cannot inspect", path, errno);
  if (!S_ISREG(info.st_mode)) throw notPlainFiles();
  return info.st_size;
}

PlainFile PlainFile::open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) throw notPlainFiles();
    throw FileError("cannot open", path, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw FileError("cannot inspect", path, errno);
  if (!S_ISREG(info.st_mode)) throw notPlainFiles();
  return {std::move(fd), info.st_size};
}

}  // namespace hx
