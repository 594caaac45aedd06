#include "platform/runtime/host_instance_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/base/posix_file.h"

namespace hx::HostInstanceLease {
namespace {

// Kept open, and so locked, until the process ends.
int heldDescriptor = -1;

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& why) {
  throw LeaseError("cannot take the single-instance lease on " + path.string() + ": " + why);
}

std::string errnoText(int error) { return std::strerror(error); }

// Makes the missing folders with 0700 (an existing folder keeps its mode) and
// opens the folder without following a link in its place.
Folder openLeaseFolder(const std::filesystem::path& folder) {
  try {
    createFolders(folder, 0700);
    return Folder::open(folder);
  } catch (const FileError& e) {
    refuse(e.path(), e.code().message());
  }
}

}  // namespace

bool acquire(const std::filesystem::path& folder, const std::string& lockFileName) {
  if (lockFileName.empty() || lockFileName == "." || lockFileName == ".." ||
      lockFileName.find('/') != std::string::npos) {
    throw std::invalid_argument("a lock file name is a plain file name: " + lockFileName);
  }
  if (heldDescriptor >= 0) return true;
  const Folder directory = openLeaseFolder(folder);
  struct stat info {};
  if (fstat(directory.fd(), &info) != 0) refuse(folder, errnoText(errno));
  if (info.st_uid != getuid()) refuse(folder, "the folder belongs to another user");

  const auto path = folder / lockFileName;
  // O_NONBLOCK: a FIFO planted under the name must not stall the start.
  UniqueFd lock(openat(directory.fd(), lockFileName.c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!lock) {
    refuse(path, errno == ELOOP ? "it is a symbolic link" : errnoText(errno));
  }
  if (fstat(lock.get(), &info) != 0) refuse(path, errnoText(errno));
  if (!S_ISREG(info.st_mode)) refuse(path, "it is not a regular file");
  if (info.st_uid != getuid()) refuse(path, "it belongs to another user");
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    refuse(path, errnoText(errno));
  }
  heldDescriptor = lock.release();
  return true;
}

std::optional<int> exitStatusForStartUp(const std::filesystem::path& folder, const std::string& lockFileName,
                                        std::ostream& errors) {
  try {
    if (acquire(folder, lockFileName)) return std::nullopt;
    return 0;
  } catch (const LeaseError& e) {
    errors << "halvix: " << e.what() << '\n';
    return 1;
  }
}

std::string secondCopyLine(std::string_view title, InstanceShowRequest::Answer answer) {
  const std::string running = std::string(title) + " is already running";
  switch (answer) {
    case InstanceShowRequest::Answer::shown:
      return running + ": its window is now in front.";
    case InstanceShowRequest::Answer::noWindow:
      return running + " without a window: use the console it was started in.";
    case InstanceShowRequest::Answer::none:
      break;
  }
  return running + " but did not answer; if no window appears, end it and start " +
         std::string(title) + " again.";
}

std::optional<int> exitStatusForStartUp(const std::filesystem::path& folder,
                                        const std::string& lockFileName, std::string_view title,
                                        std::ostream& out, std::ostream& errors) {
  const auto status = exitStatusForStartUp(folder, lockFileName, errors);
  if (status == 0)
    out << secondCopyLine(title, InstanceShowRequest::ask(folder, lockFileName)) << std::endl;
  return status;
}

}  // namespace hx::HostInstanceLease
