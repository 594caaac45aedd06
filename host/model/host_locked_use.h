#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/relay/signal_wire.h"
#include "core/base/bytes.h"
#include "core/codec/uuid.h"
#include "core/protocol/locked_use_message.h"
#include "core/protocol/session_request.h"
#include "platform/runtime/task.h"

namespace hx {

// What the host model uses of the remote-unlock controller (host/lockeduse's
// LockedUseController, the host side of locked use), which the model keeps
// for its life.
class HostLockedUse {
 public:
  virtual ~HostLockedUse() = default;

  // Set by the model: the controller wants the desktop session stopped; the
  // screen has been locked again.
  std::function<void()> onStopDesktop;
  std::function<void()> onLocked;

  // A real controller: devices may unlock this machine.
  virtual bool available() const = 0;
  // The devices approved for locked use: identifier to public key.
  virtual const std::map<std::string, Bytes>& approved() const = 0;
  // Drops the device's approval and registration and abandons its unlock.
  virtual void revoke(const std::string& deviceID) = 0;
  // The privacy guard covers the screen, or the screen is being locked again.
  virtual bool isProtecting() const = 0;
  // Whether the screen is not being locked again right now.
  virtual bool isNotRelocking() const { return true; }
  // Whether a desktop session of this channel and device may use the
  // unlocked screen: true for the first one after each unlock only.
  virtual bool claimDesktop(const Uuid& /*channel*/, const std::string& /*deviceID*/) { return false; }
  // Carried by every event injected while the guard covers the screen, and
  // the guard's windows that capture leaves out; meaningful only while
  // isProtecting().
  virtual std::int64_t eventMarker() const { return 0; }
  virtual std::vector<std::uint32_t> excludedWindows() const { return {}; }
  // The desktop session's media are alive (its heartbeat), for the guard.
  virtual void noteMediaAlive() {}
  // Abandons the current unlock and locks again; with `recovery` a local
  // unlock is required afterwards.
  virtual void relock(bool recovery) = 0;
  // The signal channel closed: an unlock bound to it is abandoned.
  virtual void connectionClosed(const Uuid& channel) = 0;
  // Locks the screen and waits until it shows locked; throws with the text
  // to send when it does not.
  virtual Task<void> lockNow() = 0;
  // Runs the remote-unlock protocol for one message of a device: answers the
  // device over `channel` and, once unlocked, calls `launch` with the
  // device's session request.
  using Launch = std::function<void(const SessionRequest&)>;
  virtual Task<void> handleMessage(LockedUseMessage message, std::shared_ptr<SignalWire> channel,
                                   std::string hostDeviceID, Launch launch) = 0;
};

}  // namespace hx
