#pragma once

#include <functional>
#include <optional>

#include "core/base/time.h"
#include "core/protocol/desktop_encoder_snapshot.h"

namespace hx {

// What the desktop session asks of the codec control it shares with the
// session's encoder and decoder: failure reports, key-frame and reset
// requests, network feedback and the encoder meter. Every member may be
// called from any thread; the failure callback is delivered on the loop.
class DesktopCodecControl {
 public:
  virtual ~DesktopCodecControl() = default;

  // Called on the loop when a codec reports a failure.
  virtual void setFailureCallback(std::function<void()> callback) = 0;
  // The device asked for a fresh picture: the encoder's next frame is a key frame.
  virtual void requestRefresh() = 0;
  // The decoder starts over at its next frame (viewer end).
  virtual void requestReset() = 0;
  // The network's send delay (ms per packet) and loss count, sampled at `now`.
  virtual void noteFeedback(std::optional<double> sendQueueMS,
                            std::optional<std::int64_t> packetsLost, MonotonicTime now) = 0;
  virtual bool encoderReady() const = 0;
  virtual DesktopEncoderSnapshot snapshot(MonotonicTime now) = 0;
};

}  // namespace hx
