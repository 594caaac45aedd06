#include "core/media/desktop_session_lease.h"

#include <algorithm>

namespace hx {

DesktopSessionLease::DesktopSessionLease(const Uuid& sessionID, std::string deviceID,
                                         MonotonicTime now)
    : sessionID_(sessionID), deviceID_(std::move(deviceID)), lastActivity_(now) {}

void DesktopSessionLease::activity(MonotonicTime now) {
  lastActivity_ = std::max(lastActivity_, now);
}

bool DesktopSessionLease::expired(MonotonicTime now) const {
  return now - lastActivity_ > timeout_;
}

bool DesktopSessionLease::mayResume(const Uuid& sessionID, std::string_view deviceID,
                                    MonotonicTime now) const {
  return sessionID == sessionID_ && deviceID == deviceID_ && now - lastActivity_ <= timeout_;
}

}  // namespace hx
