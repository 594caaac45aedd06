#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/base/time.h"

namespace hx::video {

// Chooses the quantiser of each picture so that the stream keeps its average
// bit rate, never goes below the minimum QP, and stays inside its data-rate
// windows; every setting takes effect at the next picture.
//
// The encoder library applies its own rate settings only when it is opened
// (it accepts later changes and ignores them), so the compression session
// keeps this control and hands the library each picture's QP.
//
// Picture sizes are predicted as overhead + k * activity / qstep(QP), where
// activity is the picture's estimated coding cost (absolute luma change
// against the previous picture for a delta picture, absolute luma gradients
// for a key picture) and k is learnt per kind from the pictures encoded.
class PictureRateControl {
 public:
  struct Window {
    double bytes = 0;
    Seconds length{0};
  };

  void setAverageBitRate(std::int64_t bitsPerSecond);
  void setMinimumQP(std::optional<int> qp) { minimumQP_ = qp; }
  // An empty list lifts every limit.
  void setWindows(std::vector<Window> windows);
  // Low latency keeps the rate over a shorter horizon, so one burst is paid
  // back sooner.
  void setLowLatency(bool on) { lowLatency_ = on; }

  std::int64_t averageBitRate() const { return bitRate_; }
  const std::optional<int>& minimumQP() const { return minimumQP_; }

  // The QP for the next picture, shown at `at` for `duration`.
  int choose(bool key, double activity, std::int64_t pixels, Seconds duration, Seconds at) const;
  // What the picture chosen for cost once encoded.
  void encoded(bool key, int qp, double activity, std::int64_t pixels, std::size_t bytes,
               Seconds duration, Seconds at);

 private:
  struct Sent {
    Seconds at;
    std::size_t bytes;
  };

  double targetBits(bool key, Seconds duration, Seconds at) const;

  std::int64_t bitRate_ = 1000000;
  std::optional<int> minimumQP_;
  std::vector<Window> windows_;
  bool lowLatency_ = false;
  // Bits spent beyond the average rate's schedule (negative: saved).
  double fullness_ = 0;
  // Starting points of the size model; a scrolling page of text at 1080p
  // settles near 0.1 for delta pictures.
  double keyCost_ = 0.8;
  double deltaCost_ = 0.15;
  int lastDeltaQP_ = 26;
  std::deque<Sent> recent_;
};

}  // namespace hx::video
