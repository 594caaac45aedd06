#include "platform/lockeduse/service_socket_folder.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/base/posix_file.h"
#include "core/protocol/locked_use_service.h"
#include "platform/lockeduse/peer_requirement.h"

namespace hx::lockeduse {

std::filesystem::path serviceSocketPath(std::string_view serviceName) {
  return std::filesystem::path(LockedUseService::socketFolder) / serviceName;
}

void prepareServiceSocketFolder(const std::filesystem::path& folder) {
  if (mkdir(folder.c_str(), 0755) == 0) {
    // The umask may have taken bits away; every user's programs connect.
    if (chmod(folder.c_str(), 0755) != 0) throw FileError("cannot set the mode of", folder, errno);
  } else if (errno != EEXIST) {
    throw FileError("cannot create", folder, errno);
  }
  if (auto fault = folderChainFault(folder, 0)) throw UnsafeSocketFolder("refusing the socket folder: " + *fault);
}

}  // namespace hx::lockeduse
