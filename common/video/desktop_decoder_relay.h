#pragma once

namespace hx {

// What the desktop HEVC decoder asks of the codec control it shares with its
// session: whether the session asked for a fresh start, and where to report
// that decoding failed. Both may be called from any thread.
class DesktopDecoderRelay {
 public:
  virtual ~DesktopDecoderRelay() = default;
  // Reads and clears a pending reset request.
  virtual bool takeReset() = 0;
  virtual void reportFailure() = 0;
};

}  // namespace hx
