#include "services/lockeduse/authorization_installer.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/base/posix_file.h"
#include "core/protocol/connection_fault.h"

namespace hx {

AuthorizationInstaller::AuthorizationInstaller(std::filesystem::path stateDirectory, uid_t owner)
    : stateDirectory_(std::move(stateDirectory)), owner_(owner) {}

void AuthorizationInstaller::ensureStateDirectory() const {
  for (const auto& folder : {stateDirectory_.parent_path(), stateDirectory_}) {
    struct stat st{};
    // Only what is missing is made; an existing folder keeps its mode and
    // must pass as it is.
    if (lstat(folder.c_str(), &st) != 0 && errno == ENOENT && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      throw FileError("cannot create", folder, errno);
    }
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner_ ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      throw ConnectionFault::unavailable(std::string(invalidStateDirectoryText));
    }
  }
}

}  // namespace hx
