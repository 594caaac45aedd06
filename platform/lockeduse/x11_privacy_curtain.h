#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/lockeduse/privacy_curtain.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"

namespace hx::lockeduse {

// The privacy curtain on an X server without a compositor (one frame buffer:
// whatever covers a region is also what a capture of it shows).
//  - Curtains: one override-redirect black window per RandR monitor that has
//    outputs; the virtual display (a monitor without outputs) stays visible
//    to capture. A screen locker that raises itself above them is left alone.
//  - Local input: every attached slave device except the XTEST ones (which
//    the server refuses to float) is floated off its master with XInput 2,
//    so its events reach no window; devices that appear later are floated at
//    once. Each device is noted in the record file before it is floated, so
//    that whoever comes after a crash or a kill can give it back
//    (restoreFloatedInputDevices).
//  - Watch: raw events of all devices, floating ones included (XInput 2.2);
//    an event whose source is not one of `injectionDevices` is local input.
// Lives on the loop.
class X11PrivacyCurtain : public PrivacyCurtain {
 public:
  struct Parts {
    std::string displayName;
    // The record of floated devices (floatedDevicesRecord(runtime folder)).
    std::filesystem::path record;
    // The host's XTEST slave devices: their events are the remote user's.
    std::vector<std::uint16_t> injectionDevices;
  };
  // Connects and selects the input events. Throws PrivacyCurtainError when
  // the display cannot be reached or lacks XInput 2.2.
  X11PrivacyCurtain(EventLoop& loop, Parts parts);
  ~X11PrivacyCurtain() override;

  std::vector<std::uint32_t> cover() override;
  void uncover() override;
  void isolateLocalInput() override;
  void restoreLocalInput() override;
  bool inputWatchIntact() override;

  struct State;

 private:
  void readEvents();
  void readQueuedEventsSoon();
  void floatDevices(const std::vector<std::uint16_t>& candidates);

  EventLoop& loop_;
  Parts parts_;
  std::unique_ptr<State> state_;
  FdWatch watch_;
  Lifetime lifetime_;
};

// Where the guard notes the devices it floated: in the user's runtime folder.
std::filesystem::path floatedDevicesRecord(const std::filesystem::path& runtimeFolder);

// Attaches every device the record names that is still floating (same id
// and name) to the master it had, or to the first master of its kind when
// that one is gone, then removes the record. Nothing to do without a record.
// False when the display cannot be reached: the record then stays for the
// next try.
bool restoreFloatedInputDevices(const std::string& displayName,
                                const std::filesystem::path& record);

}  // namespace hx::lockeduse
