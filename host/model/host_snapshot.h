#pragma once

#include <optional>
#include <string>
#include <vector>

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

  friend bool operator==(const HostSnapshot&, const HostSnapshot&) = default;
};

}  // namespace hx
