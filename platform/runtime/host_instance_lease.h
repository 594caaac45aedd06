#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "core/base/error.h"

// At most one copy of a program per user: an exclusive lock on a file of the
// program's own name in its data folder ("host-instance.lock" for the host),
// held by keeping the file open for the life of the process. The kernel
// releases it however the process ends, so a file left behind by a crashed
// copy never blocks a start. A process holds one lease.
namespace hx::HostInstanceLease {

// The lease could not be taken for a reason other than another copy
// holding it; what() says which path and why.
class LeaseError : public Error {
 public:
  using Error::Error;
};

// True when this process holds the lease on `folder`/`lockFileName` (a
// second call returns true at once), false when another process holds it. The
// folder is made (0700) when missing; the lock file is made empty with 0600.
// Throws LeaseError when the folder cannot be made or belongs to another user,
// or the lock file cannot be opened (a symbolic link, a folder), is not a
// regular file or belongs to another user; std::invalid_argument when the
// name is not a plain file name.
bool acquire(const std::filesystem::path& folder, const std::string& lockFileName);

// For start-up: nothing when this process now holds the lease; otherwise the
// status to exit with: 0 when another copy runs, 1 with a line on `errors`
// when the lease cannot be taken at all.
std::optional<int> exitStatusForStartUp(const std::filesystem::path& folder, const std::string& lockFileName,
                                        std::ostream& errors);

}  // namespace hx::HostInstanceLease
