#pragma once

#include "core/base/time.h"

namespace hx::capture {

// How a stream keeps to its frame rate without adding latency: pictures are
// paid for with credit that grows at `fps` per second up to a small reserve.
// Content that changes at the frame rate is then grabbed the moment it
// changes, whatever the phase between the two clocks, and a late picture is
// made up for at once; content that changes faster is grabbed at the frame
// rate on average.
class FrameCredit {
 public:
  // Up to this many pictures may be taken back to back after a quiet spell.
  static constexpr double kReserve = 2;

  FrameCredit(int fps, MonotonicTime start);

  // Takes one picture's credit when there is enough at `now`.
  bool take(MonotonicTime now);
  // When enough credit for a picture will be there (`now` when it already is).
  MonotonicTime availableAt(MonotonicTime now);

 private:
  void refill(MonotonicTime now);

  double fps_;
  double credit_ = kReserve;
  MonotonicTime updatedAt_;
};

}  // namespace hx::capture
