#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/protocol/handshake.h"
#include "core/protocol/session_statistics.h"

namespace hx {

// What the host model publishes to its views, as one value: views compare
// the snapshot they get with the one they drew. The bootstrap token is no
// part of it: it is a secret the views never need.
struct HostSnapshot {
  // The relay service is connected and ready.
  bool running = false;
  std::string status = "Ready";
  std::optional<std::string> error;
  // The relay address the running service uses.
  std::string address;
  // The open invitation's pairing text; empty when there is none.
  std::string pairingCode;
  // When that invitation stops working; unset when the service does not say.
  std::optional<WallTime> pairingExpiry;
  std::vector<DeviceIdentity> pairedDevices;
  // The name of the device that holds the desktop session.
  std::optional<std::string> activeDevice;
  // That device's identifier: names need not be unique, so views that mark
  // the device in session match by this.
  std::optional<std::string> activeDeviceID;
  bool screenPermission = false;
  bool inputPermission = false;
  bool privacyActive = false;
  SessionStatistics statistics{.connection = "Connecting…"};
  bool launchOnLogin = false;
  // The relay address as the user edits it.
  std::string serviceAddress;
  // The host's own relay device record.
  std::string registrationDeviceID;
  // The user has switched the host on.
  bool desiredRunning = false;
  // The relay connection's last failure while the host tries again: why,
  // and how long it waits first. `retries` counts them, so that each retry
  // is a new snapshot; a ready relay or a stop clears the reason.
  std::optional<std::string> retryReason;
  Seconds retryDelay{0};
  std::uint64_t retries = 0;

  friend bool operator==(const HostSnapshot&, const HostSnapshot&) = default;
};

}  // namespace hx
