#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/time.h"
#include "core/protocol/desktop_health_snapshot.h"

namespace hx {

// The viewer's detector of stalled video. It tells a host whose screen simply
// does not change (alive, idle capture, nothing sent) from a broken path, and
// escalates a stall first to an ICE restart and, if that does not bring frames
// back within a grace period, to a rebuild of the whole session. `now` is on
// the caller's one monotonic clock.
class DesktopMediaWatchdog {
 public:
  enum class Action { none, restartICE, rebuildSession };

  static constexpr std::chrono::seconds firstFrameWait{18};
  static constexpr std::chrono::seconds stallTime{8};
  static constexpr std::chrono::seconds hostFreshness{3};
  static constexpr std::chrono::seconds hostSendingPause{8};
  static constexpr std::chrono::seconds restartGrace{12};

  explicit DesktopMediaWatchdog(MonotonicTime now);

  // The viewer's count of decoded frames; any change to a count above 0 is
  // progress and ends a repair.
  void observe(std::int64_t frames, MonotonicTime now);
  void observeHeartbeat(MonotonicTime now);
  // The host's latest health report.
  void observeHost(const DesktopHealthSnapshot& health, MonotonicTime now);

  // What to do about the video at `now`. Nothing is repaired while the
  // signalling path is down, and after asking for a rebuild the watchdog
  // stays silent until a frame arrives.
  Action poll(MonotonicTime now, bool signalingReady);

  // "Connecting…" before the first frame, "Recovering…" after it.
  std::string_view repairStatus() const;
  // Ages in milliseconds and the host's last report, for a diagnostic report.
  std::map<std::string, std::string> diagnostics(MonotonicTime now) const;

  MonotonicTime started() const { return started_; }
  const std::optional<MonotonicTime>& progressed() const { return progressed_; }
  std::int64_t frameCount() const { return frameCount_; }
  const std::optional<MonotonicTime>& repairStarted() const { return repairStarted_; }
  bool rebuildRequested() const { return rebuildRequested_; }
  const std::optional<MonotonicTime>& heartbeat() const { return heartbeat_; }
  const std::optional<MonotonicTime>& hostObserved() const { return hostObserved_; }
  // When the host's sentFrames last grew.
  const std::optional<MonotonicTime>& hostProgress() const { return hostProgress_; }
  const std::optional<std::string>& lastAction() const { return lastAction_; }
  const std::optional<MonotonicTime>& lastActionTime() const { return lastActionTime_; }

 private:
  bool hostIsIdle(MonotonicTime now) const;
  Action stalled(MonotonicTime now);

  MonotonicTime started_;
  std::optional<MonotonicTime> progressed_;
  std::int64_t frameCount_ = 0;
  std::optional<MonotonicTime> repairStarted_;
  bool rebuildRequested_ = false;
  std::optional<MonotonicTime> heartbeat_;
  std::optional<MonotonicTime> hostObserved_;
  std::optional<MonotonicTime> hostProgress_;
  std::optional<std::string> lastAction_;
  std::optional<MonotonicTime> lastActionTime_;
  std::optional<DesktopHealthSnapshot> hostHealth_;
};

}  // namespace hx
