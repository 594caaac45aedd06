#include "common/files/install_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/posix_file.h"

namespace hx {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const char* what, const fs::path& a, const fs::path& b, int error) {
  throw fs::filesystem_error(what, a, b, std::error_code(error, std::generic_category()));
}

int renameNoReplace(const fs::path& from, const fs::path& to) {
  // glibc 2.36 has no wrapper for renameat2.
  const long r =
      ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  return r == 0 ? 0 : errno;
}

// Copies `size` bytes in the kernel where it can (copy_file_range refuses some
// pairs of file systems), else through a buffer. Returns 0 or the errno.
int copyContents(int in, int out, off_t size) {
  off_t offset = 0;
  bool kernelCopy = true;
  std::vector<std::uint8_t> buffer;
  while (offset < size) {
    ssize_t n = -1;
    if (kernelCopy) {
      n = ::copy_file_range(in, &offset, out, nullptr, std::size_t(size - offset), 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernelCopy = false;
        buffer.resize(1 << 20);
        continue;
      }
    } else {
      n = ::pread(in, buffer.data(), buffer.size(), offset);
      if (n > 0) {
        if (const std::error_code ec = writeAll(out, ByteView(buffer.data(), std::size_t(n)))) {
          return ec.value();
        }
      }
      if (n > 0) offset += n;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // the file shrank while being copied
  }
  return 0;
}

// Copies `from` into a file created exclusively at `to`. On failure nothing is
// left at `to`; the result is the errno of the failure, EEXIST when `to` is taken.
int copyExclusive(const fs::path& from, const fs::path& to) {
  const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  const UniqueFd out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777));
  if (!out) return errno;
  int error = copyContents(in.get(), out.get(), st.st_size);
  if (error == 0 && ::fsync(out.get()) != 0) error = errno;
  if (error != 0) ::unlink(to.c_str());
  return error;
}

// Where one input went, so it can be undone.
struct Installed {
  fs::path source;
  fs::path target;
  bool copied = false;  // across file systems: the source is still in place
};

void rollBack(const std::vector<Installed>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    if (it->copied) {
      ::unlink(it->target.c_str());
    } else if (renameNoReplace(it->target, it->source) != 0) {
      // The staged name was taken meanwhile; the file is not left in the folder.
      ::unlink(it->target.c_str());
    }
  }
}

}  // namespace

std::string numberedName(const std::string& name, int n) {
  const auto dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot != 0 && dot + 1 < name.size();
  const std::string stem = hasExtension ? name.substr(0, dot) : name;
  std::string out = stem + " (" + std::to_string(n) + ")";
  if (hasExtension) out += name.substr(dot);
  return out;
}

std::vector<fs::path> installFiles(const std::vector<fs::path>& files, const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<Installed> done;
  done.reserve(files.size());
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    int error = 0;
    bool copied = false;
    fs::path target;
    for (int n = 1;; ++n) {
      target = folder / (n == 1 ? name : numberedName(name, n));
      error = copied ? copyExclusive(file, target) : renameNoReplace(file, target);
      if (error == EXDEV && !copied) {
        copied = true;
        error = copyExclusive(file, target);
      }
      if (error != EEXIST) break;
    }
    if (error != 0) {
      rollBack(done);
      fail("cannot install file", file, target, error);
    }
    done.push_back({file, target, copied});
  }
  // Copies leave their sources until the whole batch is in place.
  std::vector<fs::path> result;
  result.reserve(done.size());
  for (const auto& entry : done) {
    if (entry.copied) ::unlink(entry.source.c_str());
    result.push_back(entry.target);
  }
  return result;
}

}  // namespace hx
