#pragma once

// An EventLoop for tests whose clocks are virtual: timers fire only when the
// test moves time forward with advance(), in deadline order (equal deadlines
// in the order they were set). Everything else is real: post() from other
// threads, descriptor watches and sockets work as on the real loop, so a test
// can drive real I/O while it controls every time-out.

#include <cstddef>
#include <optional>

#include "platform/runtime/event_loop.h"

namespace hx {

class ManualEventLoop : public EventLoop {
 public:
  // The virtual clocks start at these instants (any fixed values would do;
  // these keep log lines and wire timestamps plausible).
  static constexpr MonotonicTime kStart = monotonicAt(1000.0);
  static constexpr WallTime kWallStart = WallTime::fromReferenceSeconds(7.5e8);

  explicit ManualEventLoop(MonotonicTime start = kStart, WallTime wallStart = kWallStart);

  // Runs what is ready, then moves time forward by `delta`, running each timer
  // that falls due with now() equal to its deadline, and what it makes ready.
  // At the end now() is the old time plus `delta`.
  void advance(Seconds delta);
  void advanceTo(MonotonicTime target);

  // Moves the calendar clock alone (a user or NTP changing the date); the
  // monotonic clock does not move.
  void setWallNow(WallTime wall);

  // The earliest pending timer's deadline, and how many are pending.
  std::optional<MonotonicTime> nextDeadline() const;
  std::size_t pendingTimers() const;
};

}  // namespace hx
