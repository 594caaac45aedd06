#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace hx {

// Keeps the displays from blanking or powering down for lack of user
// activity while a hold lasts: a session that switched the local screens off
// must not find its own picture put to sleep. Holds nest; each is released
// on its own.
class DisplaySleep {
 public:
  virtual ~DisplaySleep() = default;
  // Returns a non-zero identifier; failures are logged, never thrown.
  virtual std::uint32_t preventDisplaySleep(const std::string& why) = 0;
  // Ends a hold; an unknown identifier (or 0) is ignored.
  virtual void release(std::uint32_t hold) = 0;
};

// The X server's screen saver suspended (MIT-SCREEN-SAVER), which also stops
// its DPMS timeouts. The server ends the suspension when this connection
// closes, so a crash leaves no display held awake. Throws
// std::runtime_error when the display cannot be reached.
std::unique_ptr<DisplaySleep> makeX11DisplaySleep(const std::string& displayName);

}  // namespace hx
