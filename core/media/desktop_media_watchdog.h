#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/media/desktop_health_snapshot.h"

namespace hx {

// The viewer's detector of stalled video. It tells a host whose screen simply
// does not change (alive, idle capture, nothing sent) from a broken path, and
// escalates a stall first to an ICE restart and, if that does not bring frames
// back within a grace period, to a rebuild of the whole session. Readings are
// seconds of the caller's one monotonic clock.
class DesktopMediaWatchdog {
 public:
  enum class Action { none, restartICE, rebuildSession };

  static constexpr double kFirstFrameWait = 18.0;
  static constexpr double kStallTime = 8.0;
  static constexpr double kHostFreshness = 3.0;
  static constexpr double kHostSendingPause = 8.0;
  static constexpr double kRestartGrace = 12.0;

  explicit DesktopMediaWatchdog(double now);

  // The viewer's count of decoded frames; any change to a count above 0 is
  // progress and ends a repair.
  void observe(std::int64_t frames, double now);
  void observeHeartbeat(double now);
  // The host's latest health report.
  void observeHost(const DesktopHealthSnapshot& health, double now);

  // What to do about the video at `now`. Nothing is repaired while the
  // signalling path is down, and after asking for a rebuild the watchdog
  // stays silent until a frame arrives.
  Action poll(double now, bool signalingReady);

  // "Connecting…" before the first frame, "Recovering…" after it.
  std::string_view repairStatus() const;
  // Ages in milliseconds and the host's last report, for a diagnostic report.
  std::map<std::string, std::string> diagnostics(double now) const;

  double started;
  std::optional<double> progressed;
  std::int64_t frameCount = 0;
  std::optional<double> repairStarted;
  bool rebuildRequested = false;
  std::optional<double> heartbeat;
  std::optional<double> hostObserved;
  std::optional<double> hostProgress;  // when the host's sentFrames last grew
  std::optional<std::string> lastAction;
  std::optional<double> lastActionTime;

 private:
  bool hostIsIdle(double now) const;
  Action stalled(double now);

  std::optional<DesktopHealthSnapshot> hostHealth_;
};

}  // namespace hx
