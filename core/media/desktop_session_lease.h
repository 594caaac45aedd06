#pragma once

#include <string>
#include <string_view>

#include "core/base/time.h"
#include "core/codec/uuid.h"

namespace hx {

// Who holds the running desktop session and when it was last active. The
// session ends once the lease has been idle for longer than its timeout, and
// until then the same device may resume it. `now` is on the caller's one
// monotonic clock.
class DesktopSessionLease {
 public:
  static constexpr std::chrono::seconds defaultTimeout{45};

  DesktopSessionLease(const Uuid& sessionID, std::string deviceID, MonotonicTime now);

  // A reading older than the latest activity never moves it back.
  void activity(MonotonicTime now);
  bool expired(MonotonicTime now) const;
  // Exactly the holder of this session, while the lease has not expired.
  bool mayResume(const Uuid& sessionID, std::string_view deviceID, MonotonicTime now) const;
  void setTimeout(Seconds timeout) { timeout_ = timeout; }

  const Uuid& sessionID() const { return sessionID_; }
  const std::string& deviceID() const { return deviceID_; }
  MonotonicTime lastActivity() const { return lastActivity_; }
  Seconds timeout() const { return timeout_; }

  friend bool operator==(const DesktopSessionLease&, const DesktopSessionLease&) = default;

 private:
  Uuid sessionID_;
  std::string deviceID_;
  MonotonicTime lastActivity_;
  Seconds timeout_ = defaultTimeout;
};

}  // namespace hx
