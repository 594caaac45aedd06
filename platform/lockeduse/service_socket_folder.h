#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/error.h"

namespace hx::lockeduse {

// The socket folder is not root's alone; what() says why.
class UnsafeSocketFolder : public Error {
 public:
  using Error::Error;
};

// Where the locked-use service's socket for `serviceName` lies:
// LockedUseService::socketFolder / serviceName.
std::filesystem::path serviceSocketPath(std::string_view serviceName);

// Makes the service's socket folder ready before it listens: creates it with
// mode 0755 when missing, and accepts it only when it is a folder (not a
// link) owned by root that nobody else can write to, in folders of the same
// kind, so that no one but root can put a socket under a service's name.
// Throws FileError, or UnsafeSocketFolder.
void prepareServiceSocketFolder(const std::filesystem::path& folder);

}  // namespace hx::lockeduse
