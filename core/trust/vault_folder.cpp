#include "core/trust/vault_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/trust/credential_vault_error.h"
#include "core/trust/crypto.h"

namespace hx {
namespace {

constexpr mode_t folderMode = 0700;
constexpr mode_t fileMode = 0600;

[[noreturn]] void throwErrno(const std::string& what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

// Creates each missing folder along the path with mode 0700.
void createFolders(const std::filesystem::path& directory) {
  std::filesystem::path partial;
  for (const auto& part : directory) {
    partial /= part;
    if (part == partial.root_path() || part.empty()) continue;
    if (mkdir(partial.c_str(), folderMode) != 0 && errno != EEXIST) {
      throwErrno("cannot create " + partial.string());
    }
  }
}

// Random, so that a temporary file left by a writer that died never blocks the next.
std::string temporaryName() { return ".vault-" + base64UrlEncode(crypto::randomBytes(9)) + ".tmp"; }

void writeAll(int fd, const Bytes& content, const std::string& name) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot write " + name);
    }
    done += static_cast<std::size_t>(n);
  }
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Close and report the error a delayed write may surface only here.
  int release() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

}  // namespace

VaultFolder::VaultFolder(const std::filesystem::path& directory) : path_(directory) {
  createFolders(directory);
  fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) throwErrno("cannot open the vault folder " + directory.string());
  struct stat info {};
  if (fstat(fd_, &info) != 0) {
    const int error = errno;
    ::close(fd_);
    throwErrno("cannot inspect the vault folder " + directory.string(), error);
  }
  if (info.st_uid != geteuid()) {
    ::close(fd_);
    throwErrno("the vault folder " + directory.string() + " belongs to another user", EPERM);
  }
  if (fchmod(fd_, folderMode) != 0) {
    const int error = errno;
    ::close(fd_);
    throwErrno("cannot set the mode of the vault folder " + directory.string(), error);
  }
}

VaultFolder::~VaultFolder() {
  if (fd_ >= 0) ::close(fd_);
}

VaultFolder::Lock::Lock(const VaultFolder& folder, const std::string& name) {
  fd_ = openat(folder.fd_, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, fileMode);
  if (fd_ < 0) throw CredentialVaultError(CredentialVaultError::Kind::fileWriteNoPermission);
  int result;
  do {
    result = flock(fd_, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    ::close(fd_);
    throw CredentialVaultError(CredentialVaultError::Kind::fileLocking);
  }
}

VaultFolder::Lock::~Lock() {
  flock(fd_, LOCK_UN);
  ::close(fd_);
}

bool VaultFolder::contains(const std::string& name) const {
  struct stat info {};
  if (fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  throwErrno("cannot inspect " + name);
}

Bytes VaultFolder::read(const std::string& name) const {
  // O_NONBLOCK keeps a FIFO planted under the name from stalling the open.
  Descriptor file(openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) throwErrno("cannot open " + name);
  struct stat info {};
  if (fstat(file.get(), &info) != 0) throwErrno("cannot inspect " + name);
  if (!S_ISREG(info.st_mode)) throwErrno(name + " is not a regular file", EINVAL);
  Bytes content;
  unsigned char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot read " + name);
    }
    if (n == 0) break;
    content.insert(content.end(), buffer, buffer + n);
  }
  return content;
}

void VaultFolder::replace(const std::string& name, const Bytes& content) const {
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = temporaryName();
    fd = openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                fileMode);
    if (fd < 0 && (errno != EEXIST || attempt == 3)) throwErrno("cannot create " + temporary);
  }
  Descriptor file(fd);
  try {
    // The creation mode passes through the umask, which may take bits away.
    if (fchmod(file.get(), fileMode) != 0) throwErrno("cannot set the mode of " + temporary);
    writeAll(file.get(), content, temporary);
    if (fsync(file.get()) != 0) throwErrno("cannot flush " + temporary);
    if (file.release() != 0) throwErrno("cannot close " + temporary);
    if (renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0) {
      throwErrno("cannot replace " + name);
    }
  } catch (...) {
    unlinkat(fd_, temporary.c_str(), 0);
    throw;
  }
  // Make the rename itself durable.
  if (fsync(fd_) != 0) throwErrno("cannot flush the vault folder");
}

bool VaultFolder::remove(const std::string& name) const {
  if (unlinkat(fd_, name.c_str(), 0) == 0) {
    if (fsync(fd_) != 0) throwErrno("cannot flush the vault folder");
    return true;
  }
  if (errno == ENOENT) return false;
  throwErrno("cannot remove " + name);
}

std::vector<std::string> VaultFolder::names() const {
  const int copy = dup(fd_);
  if (copy < 0) throwErrno("cannot list the vault folder");
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    ::close(copy);
    throwErrno("cannot list the vault folder", error);
  }
  rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  closedir(dir);
  if (error != 0) throwErrno("cannot list the vault folder", error);
  return names;
}

}  // namespace hx
