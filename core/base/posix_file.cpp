#include "core/base/posix_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/random.h"

namespace hx {
namespace {

constexpr std::string_view temporaryInfix = ".tmp-";
constexpr std::size_t temporaryRandomCharacters = 6;

std::string describe(std::string_view step, const std::filesystem::path& path, int error) {
  std::string text(step);
  text += ' ';
  text += path.string();
  text += ": ";
  text += std::generic_category().message(error);
  return text;
}

// "<name>.tmp-" and six random letters or digits, so that a file left by a
// writer that died never blocks the next one.
std::string temporaryName(const std::string& name) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out = name + std::string(temporaryInfix);
  for (const std::uint8_t b : randomBytes(temporaryRandomCharacters)) {
    out += alphabet[b % alphabet.size()];
  }
  return out;
}

bool isTemporaryOf(std::string_view entry, const std::string& name) {
  return entry.size() == name.size() + temporaryInfix.size() + temporaryRandomCharacters &&
         entry.starts_with(name) && entry.substr(name.size()).starts_with(temporaryInfix);
}

}  // namespace

FileError::FileError(std::string_view step, const std::filesystem::path& path, int error)
    : Error(describe(step, path, error)), code_(error, std::generic_category()), path_(path) {}

void UniqueFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  return ::close(release()) == 0 ? 0 : errno;
}

std::error_code writeAll(int fd, ByteView bytes, const volatile std::sig_atomic_t* stop) {
  bool socket = true;
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (stop != nullptr && *stop) return std::make_error_code(std::errc::operation_canceled);
    const std::uint8_t* data = bytes.data() + done;
    const std::size_t left = bytes.size() - done;
    const ssize_t n = socket ? ::send(fd, data, left, MSG_NOSIGNAL) : ::write(fd, data, left);
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::generic_category()};
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code writeAllAt(int fd, ByteView bytes, off_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::generic_category()};
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void createFolders(const std::filesystem::path& folder, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (part.empty() || part == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      throw FileError("cannot create", partial, errno);
    }
  }
}

Folder Folder::open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw FileError("cannot open", path, errno);
  return Folder(std::move(fd), path);
}

Folder Folder::openFolder(const std::string& name) const {
  UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw FileError("cannot open", path_ / name, errno);
  return Folder(std::move(fd), path_ / name);
}

void Folder::makeFolder(const std::string& name, mode_t mode) const {
  if (::mkdirat(fd_.get(), name.c_str(), mode) != 0) {
    throw FileError("cannot create", path_ / name, errno);
  }
}

UniqueFd Folder::createFile(const std::string& name, mode_t mode) const {
  UniqueFd fd(::openat(fd_.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) throw FileError("cannot create", path_ / name, errno);
  return fd;
}

bool Folder::contains(const std::string& name) const {
  struct stat info {};
  if (::fstatat(fd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  throw FileError("cannot inspect", path_ / name, errno);
}

Bytes Folder::read(const std::string& name) const {
  const std::filesystem::path path = path_ / name;
  UniqueFd file(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) throw FileError("cannot open", path, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw FileError("cannot inspect", path, errno);
  if (!S_ISREG(info.st_mode)) throw FileError("cannot read", path, EINVAL);
  Bytes content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError("cannot read", path, errno);
    if (n == 0) return content;
    content.insert(content.end(), buffer, buffer + n);
  }
}

void Folder::replace(const std::string& name, ByteView contents, mode_t mode) const {
  std::string temporary;
  UniqueFd file;
  for (int attempt = 0; !file; ++attempt) {
    temporary = temporaryName(name);
    file.reset(::openat(fd_.get(), temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file && (errno != EEXIST || attempt == 3)) {
      throw FileError("cannot create", path_ / temporary, errno);
    }
  }
  const auto fail = [&](std::string_view step, const std::string& entry, int error) {
    file.reset();
    ::unlinkat(fd_.get(), temporary.c_str(), 0);
    throw FileError(step, path_ / entry, error);
  };
  // The creation mode passes through the umask, which may take bits away.
  if (::fchmod(file.get(), mode) != 0) fail("cannot set the mode of", temporary, errno);
  if (const std::error_code ec = writeAll(file.get(), contents)) {
    fail("cannot write", temporary, ec.value());
  }
  if (::fsync(file.get()) != 0) fail("cannot flush", temporary, errno);
  if (const int error = file.close()) fail("cannot close", temporary, error);
  if (::renameat(fd_.get(), temporary.c_str(), fd_.get(), name.c_str()) != 0) {
    fail("cannot replace", name, errno);
  }
  // Make the rename itself durable.
  if (::fsync(fd_.get()) != 0) throw FileError("cannot flush", path_, errno);
}

void replaceFile(const std::filesystem::path& path, ByteView contents, mode_t mode) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  Folder::open(folder).replace(path.filename(), contents, mode);
}

void Folder::removeStaleReplacements(const std::string& name) const {
  for (const std::string& entry : names()) {
    if (isTemporaryOf(entry, name)) ::unlinkat(fd_.get(), entry.c_str(), 0);
  }
}

std::vector<std::string> Folder::names() const {
  // readdir takes the descriptor over, so it gets a copy of its own.
  UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) throw FileError("cannot list", path_, errno);
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) throw FileError("cannot list", path_, errno);
  copy.release();
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) throw FileError("cannot list", path_, error);
  return names;
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace hx
