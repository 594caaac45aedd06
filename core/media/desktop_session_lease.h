#pragma once

#include <string>
#include <string_view>

#include "core/codec/uuid.h"

namespace hx {

// Who holds the running desktop session and when it was last active. The
// session ends once the lease has been idle for longer than its timeout, and
// until then the same device may resume it. Readings are seconds of the
// caller's one monotonic clock.
struct DesktopSessionLease {
  static constexpr double kDefaultTimeout = 45.0;

  Uuid sessionID;
  std::string deviceID;
  double lastActivity = 0;
  double timeout = kDefaultTimeout;

  DesktopSessionLease(const Uuid& sessionID, std::string deviceID, double now);

  // A reading older than the latest activity never moves it back.
  void activity(double now);
  bool expired(double now) const;
  // Exactly the holder of this session, while the lease has not expired.
  bool mayResume(const Uuid& sessionID, std::string_view deviceID, double now) const;

  friend bool operator==(const DesktopSessionLease&, const DesktopSessionLease&) = default;
};

}  // namespace hx
