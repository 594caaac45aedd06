#pragma once

#include "core/codec/uuid.h"
#include "core/protocol/handshake.h"
#include "core/protocol/signal_message.h"

namespace hx {

// The little of a device's signalling channel that remote unlock needs: who
// is on it, whether it is still open, and a way to answer. Two wires are the
// same wire only when they are the same object. Implemented by DesktopSignal.
class SignalWire {
 public:
  virtual ~SignalWire() = default;
  virtual const Uuid& id() const = 0;
  virtual const DeviceIdentity& device() const = 0;
  virtual bool isOpen() const = 0;
  // A message sent on a closed wire is lost.
  virtual void send(const SignalMessage& message) = 0;
};

}  // namespace hx
