#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/relay/desktop_signal.h"
#include "core/base/time.h"
#include "core/protocol/handshake.h"
#include "core/protocol/relay_ice.h"
#include "host/relay/file_transfer_host.h"

namespace hx {

// What the host model uses of its relay-side service (DesktopHostService):
// switching it on and off, its callbacks, invitations and revocation.
// Lives on the model's loop; every callback runs there.
class HostService {
 public:
  virtual ~HostService() = default;

  // Set by the owner before start().
  std::function<void(const std::vector<RelayICE>&)> onICE;
  std::function<void(std::shared_ptr<DesktopSignal>)> onPeer;
  std::function<void()> onReady;
  std::function<void()> onDisconnect;
  std::function<void(const std::string&)> onState;
  // The pairing text to show; empty clears it.
  std::function<void(const std::string&)> onPairing;
  // The open invitation ended (expired or used).
  std::function<void()> onPairingRenew;
  std::function<void(const std::vector<DeviceIdentity>&)> onDevices;
  std::function<void(const std::string&)> onError;
  // The relay connection failed (why) and is tried again after `delay`.
  std::function<void(const std::string& reason, Seconds delay)> onRetry;

  virtual void start() = 0;
  // Stops the chat and file hosts, the invitation and the connection. Open
  // signal channels are the owner's to close first.
  virtual void stop() = 0;
  // Opens a new invitation (replacing any open one) when the relay is ready.
  virtual void invite() = 0;
  // Forgets the device everywhere and tells the relay.
  virtual void revoke(const std::string& deviceID) = 0;
  virtual bool isRunning() const = 0;
  // The identifier of the host's own relay device record.
  virtual std::string registrationDeviceID() const = 0;
  virtual FileTransferHost& files() const = 0;
  // The relay's usable ICE servers, as last announced (empty before that).
  virtual std::vector<RelayICE> ice() const = 0;
  // When the open invitation stops working; none without one.
  virtual std::optional<WallTime> invitationExpiry() const { return std::nullopt; }
  // Gives the project-chat host the relay connection for its traffic.
  virtual void bindChatTransport() = 0;
};

}  // namespace hx
