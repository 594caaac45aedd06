#include "core/trust/vault_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/trust/credential_vault_error.h"

namespace hx {
namespace {

constexpr mode_t folderMode = 0700;
constexpr mode_t fileMode = 0600;

// Creates the folders first, so that the open below finds them.
Folder openOwnFolder(const std::filesystem::path& directory) {
  createFolders(directory, folderMode);
  Folder folder = Folder::open(directory);
  struct stat info {};
  if (fstat(folder.fd(), &info) != 0) throw FileError("cannot inspect", directory, errno);
  if (info.st_uid != geteuid()) throw FileError("another user owns", directory, EPERM);
  if (fchmod(folder.fd(), folderMode) != 0) {
    throw FileError("cannot set the mode of", directory, errno);
  }
  return folder;
}

}  // namespace

VaultFolder::VaultFolder(const std::filesystem::path& directory)
    : folder_(openOwnFolder(directory)) {}

VaultFolder::Lock::Lock(const VaultFolder& folder, const std::string& name)
    : fd_(openat(folder.folder_.fd(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                 fileMode)) {
  if (!fd_) throw CredentialVaultError(CredentialVaultError::Kind::fileWriteNoPermission);
  int result;
  do {
    result = flock(fd_.get(), LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result != 0) throw CredentialVaultError(CredentialVaultError::Kind::fileLocking);
}

VaultFolder::Lock::~Lock() { flock(fd_.get(), LOCK_UN); }

void VaultFolder::replace(const std::string& name, const Bytes& content) const {
  folder_.replace(name, content, fileMode);
}

bool VaultFolder::remove(const std::string& name) const {
  if (unlinkat(folder_.fd(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    throw FileError("cannot remove", folder_.path() / name, errno);
  }
  // Make the removal itself durable.
  if (fsync(folder_.fd()) != 0) throw FileError("cannot flush", folder_.path(), errno);
  return true;
}

}  // namespace hx
