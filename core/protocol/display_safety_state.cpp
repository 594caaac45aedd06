#include "core/protocol/display_safety_state.h"

#include "core/protocol/connection_fault.h"

namespace hx {

void DisplaySafetyState::capturedFrame(MonotonicTime now) {
  if (!std::holds_alternative<Preparing>(phase_)) throw ConnectionFault::invalidMessage();
  phase_ = AwaitingConfirmation{now + confirmationWindow};
}

void DisplaySafetyState::confirm(MonotonicTime now) {
  const auto* awaiting = std::get_if<AwaitingConfirmation>(&phase_);
  if (awaiting == nullptr || now > awaiting->deadline) {
    throw ConnectionFault::unavailable("Display confirmation timed out.");
  }
  phase_ = Remote{};
}

bool DisplaySafetyState::shouldRestore(MonotonicTime now) const {
  const auto* awaiting = std::get_if<AwaitingConfirmation>(&phase_);
  return awaiting != nullptr && now > awaiting->deadline;
}

}  // namespace hx
