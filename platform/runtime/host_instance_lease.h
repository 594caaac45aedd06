#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "platform/runtime/instance_show_request.h"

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

// The same for a program with a window: when another copy runs, it is asked
// to bring its window forward (see InstanceShowRequest) and one line on
// `out`, naming the program by `title` ("Halvix Host"), says what became of
// that.
std::optional<int> exitStatusForStartUp(const std::filesystem::path& folder,
                                        const std::string& lockFileName, std::string_view title,
                                        std::ostream& out, std::ostream& errors);

// That line for each answer of the running copy.
std::string secondCopyLine(std::string_view title, InstanceShowRequest::Answer answer);

}  // namespace hx::HostInstanceLease
