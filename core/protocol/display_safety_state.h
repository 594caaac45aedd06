#pragma once

#include <chrono>
#include <variant>

#include "core/base/time.h"

namespace hx {

// Guards the switch to a remote-only display arrangement: the physical
// displays stay off only if the device confirms, within 15 seconds of the first
// frame of the new arrangement, that it shows it. Otherwise the owner asks
// shouldRestore() on its periodic check and brings the local displays back.
//
// `now` is on the host's monotonic clock, passed in by the caller.
class DisplaySafetyState {
 public:
  // How long the device has to confirm, from the first captured frame.
  static constexpr std::chrono::seconds confirmationWindow{15};

  struct Local {
    friend bool operator==(const Local&, const Local&) = default;
  };
  struct Preparing {
    friend bool operator==(const Preparing&, const Preparing&) = default;
  };
  struct AwaitingConfirmation {
    MonotonicTime deadline;
    friend bool operator==(const AwaitingConfirmation&, const AwaitingConfirmation&) = default;
  };
  struct Remote {
    friend bool operator==(const Remote&, const Remote&) = default;
  };
  using Phase = std::variant<AwaitingConfirmation, Local, Preparing, Remote>;

  const Phase& phase() const { return phase_; }

  // Starts a switch, whatever was going on; a pending deadline is dropped.
  void prepare() { phase_ = Preparing{}; }
  // The first frame of the new arrangement was seen: the confirmation window
  // opens. Outside `preparing` throws ConnectionFault::invalidMessage and keeps
  // the phase, so a frame reported twice keeps the first deadline.
  void capturedFrame(MonotonicTime now);
  // The device confirmed. Too late or in any phase but `awaitingConfirmation`
  // throws ConnectionFault::unavailable("Display confirmation timed out.") and
  // keeps the phase; a deadline counts as met up to and including itself.
  void confirm(MonotonicTime now);
  // Whether the window passed without a confirmation.
  bool shouldRestore(MonotonicTime now) const;
  // The local displays are back in use.
  void restore() { phase_ = Local{}; }

  friend bool operator==(const DisplaySafetyState&, const DisplaySafetyState&) = default;

 private:
  Phase phase_ = Local{};
};

}  // namespace hx
