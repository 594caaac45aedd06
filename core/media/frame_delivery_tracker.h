#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/base/time.h"
#include "core/protocol/frame_delivery_snapshot.h"

namespace hx {

// Watches the frames handed to a renderer. A frame is known by its RTP
// timestamp, so a frame rendered twice counts once. Keeps the latest 600
// intervals (ten seconds at 60 frames per second).
//
// A plain value: the renderer that feeds it from a WebRTC thread guards it.
class FrameDeliveryTracker {
 public:
  static constexpr std::size_t maximumIntervals = 600;

  // `timestamp` is the frame's RTP timestamp, `at` its arrival.
  void observe(std::uint32_t timestamp, MonotonicTime at);
  FrameDeliverySnapshot snapshot() const;

 private:
  std::optional<std::uint32_t> previousStamp_;
  std::optional<MonotonicTime> previousTime_;
  // Ring of the latest intervals in milliseconds; `next_` is where the next one goes.
  std::array<double, maximumIntervals> intervals_{};
  std::size_t intervalCount_ = 0;
  std::size_t next_ = 0;
  std::int64_t count_ = 0;
};

}  // namespace hx
