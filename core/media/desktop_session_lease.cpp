#include "core/media/desktop_session_lease.h"

#include <algorithm>

namespace hx {

DesktopSessionLease::DesktopSessionLease(const Uuid& sessionID, std::string deviceID, double now)
    : sessionID(sessionID), deviceID(std::move(deviceID)), lastActivity(now) {}

void DesktopSessionLease::activity(double now) { lastActivity = std::max(lastActivity, now); }

bool DesktopSessionLease::expired(double now) const { return now - lastActivity > timeout; }

bool DesktopSessionLease::mayResume(const Uuid& sessionID, std::string_view deviceID,
                                    double now) const {
  return sessionID == this->sessionID && deviceID == this->deviceID &&
         now - lastActivity <= timeout;
}

}  // namespace hx
