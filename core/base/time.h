#pragma once

// The host's two kinds of time, kept apart by type so that one can never be
// passed where the other is meant:
//  - MonotonicTime: the continuous clock (CLOCK_BOOTTIME, counting through
//    sleep); every timer, time-out and rate decision uses it;
//  - WallTime: a calendar instant, for timestamps, expiries and the wire.
// The wire writes wall time as seconds since 2001-01-01 UTC (or since 1970
// where a record says so); those plain numbers appear only in codecs.

#include <chrono>
#include <cstdint>

namespace hx {

// Durations with fractions, as the thresholds are written ("0.4 s", "8 ms").
using Seconds = std::chrono::duration<double>;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A duration as plain seconds, for arithmetic with rates and for logs.
template <class Rep, class Period>
constexpr double toSeconds(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<Seconds>(d).count();
}

// A duration as plain milliseconds, as reports and the wire write them.
template <class Rep, class Period>
constexpr double toMilliseconds(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(d).count();
}

// The continuous clock. Loops own the "now" that model code sees (a test loop
// runs virtual time); this is the real clock underneath.
struct MonotonicClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<MonotonicClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using MonotonicTime = MonotonicClock::time_point;

// A monotonic instant from plain seconds since the clock's origin, to the
// nearest nanosecond (tests and benchmarks write fixed instants this way).
constexpr MonotonicTime monotonicAt(double seconds) {
  return MonotonicTime(std::chrono::round<nanoseconds>(Seconds(seconds)));
}

// A monotonic instant as seconds since the clock's origin: how a record
// carries it on the wire ("hostTime", on the host's uptime clock). The wire's
// number stays a number in the record, so a peer's value is kept exactly.
constexpr double uptimeSeconds(MonotonicTime t) { return toSeconds(t.time_since_epoch()); }

// A calendar instant. It keeps the seconds since 2001-01-01 UTC exactly as
// given, so a date read from the wire is written back bit for bit.
class WallTime {
 public:
  // Seconds between 1970-01-01 and 2001-01-01 UTC.
  static constexpr double unixToReferenceSeconds = 978307200.0;

  constexpr WallTime() = default;

  static WallTime now() noexcept;
  static constexpr WallTime fromReferenceSeconds(double s) { return WallTime(s); }
  static constexpr WallTime fromUnixSeconds(double s) {
    return WallTime(s - unixToReferenceSeconds);
  }
  static constexpr WallTime fromUnixMilliseconds(double ms) { return fromUnixSeconds(ms / 1000.0); }
  static WallTime fromSystem(std::chrono::system_clock::time_point t);

  // Seconds since 2001-01-01 UTC.
  constexpr double referenceSeconds() const { return seconds_; }
  // Seconds since 1970-01-01 UTC.
  constexpr double unixSeconds() const { return seconds_ + unixToReferenceSeconds; }
  constexpr double unixMilliseconds() const { return unixSeconds() * 1000.0; }
  std::chrono::system_clock::time_point toSystem() const;

  template <class Rep, class Period>
  constexpr WallTime operator+(std::chrono::duration<Rep, Period> d) const {
    return WallTime(seconds_ + toSeconds(d));
  }
  template <class Rep, class Period>
  constexpr WallTime operator-(std::chrono::duration<Rep, Period> d) const {
    return WallTime(seconds_ - toSeconds(d));
  }
  constexpr Seconds operator-(WallTime other) const { return Seconds(seconds_ - other.seconds_); }

  friend constexpr auto operator<=>(WallTime, WallTime) = default;

 private:
  constexpr explicit WallTime(double referenceSeconds) : seconds_(referenceSeconds) {}
  double seconds_ = 0;
};

}  // namespace hx
