#pragma once

#include <filesystem>
#include <optional>
#include <ostream>

#include "core/base/error.h"

// At most one host per user: an exclusive lock on "host-instance.lock" in the
// data folder, held by keeping the file open for the life of the process.
// The kernel releases it however the process ends, so a file left behind by
// a crashed copy never blocks a start.
namespace hx::HostInstanceLease {

inline constexpr const char* kLockFileName = "host-instance.lock";

// The lease could not be taken for a reason other than another copy
// holding it; what() says which path and why.
class LeaseError : public Error {
 public:
  using Error::Error;
};

// True when this process holds the lease (a second call returns true at
// once), false when another process holds it. The folder is made (0700) when
// missing; the lock file is made empty with 0600. Throws LeaseError when the
// folder cannot be made or belongs to another user, or the lock file cannot
// be opened (a symbolic link, a folder), is not a regular file or belongs to
// another user.
bool acquire(const std::filesystem::path& folder);

// For start-up: nothing when this process now holds the lease; otherwise the
// status to exit with: 0 when another copy runs, 1 with a line on `errors`
// when the lease cannot be taken at all.
std::optional<int> exitStatusForStartUp(const std::filesystem::path& folder, std::ostream& errors);

}  // namespace hx::HostInstanceLease
