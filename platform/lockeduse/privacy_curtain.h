#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/base/error.h"

namespace hx::lockeduse {

class PrivacyCurtainError : public Error {
 public:
  using Error::Error;
};

// What the privacy guard does to the local desktop while a remote user works
// on the locked computer: black windows over the physical monitors, local
// keyboards and pointers taken off the session, and a watch on every input
// device. The remote user works on the virtual display, which no curtain
// covers. Tests use a fake; X11PrivacyCurtain is the real one.
class PrivacyCurtain {
 public:
  virtual ~PrivacyCurtain() = default;

  // Covers every physical monitor with an opaque black window that takes no
  // focus; gives the windows' numbers in creation order (empty when there
  // is no monitor to cover).
  virtual std::vector<std::uint32_t> cover() = 0;
  virtual void uncover() = 0;
  // Takes every local keyboard and pointer off the session, and from now on
  // each device that appears. Throws PrivacyCurtainError.
  virtual void isolateLocalInput() = 0;
  // Gives the session back every device isolateLocalInput() took.
  virtual void restoreLocalInput() = 0;
  // False once the watch on input is lost, or another program gave a taken
  // device back to the session.
  virtual bool inputWatchIntact() = 0;

  // Called on the loop for every input event that did not come from the
  // host's injection devices.
  std::function<void()> onLocalInput;
};

}  // namespace hx::lockeduse
