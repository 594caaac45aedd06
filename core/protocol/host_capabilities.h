#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_fwd.h"

namespace hx {

// The host's greeting to a device: its name, permissions and the features and
// protocol generations it supports. Five fields are required; every later one
// is optional so that older greetings still decode.
struct HostCapabilities {
  std::optional<bool> remoteTerminalV1;
  std::optional<bool> opensMissionControl;
  std::optional<bool> lockedUseV1;
  std::optional<bool> simulatorWindowV1;
  std::optional<bool> manualSimulatorWindowV1;
  std::optional<bool> simulatorHomeButtonV1;
  std::string hostName;
  bool virtualDisplay = false;
  std::optional<bool> liveDisplayResize;
  bool screenCapture = false;
  bool accessibility = false;
  bool audio = false;
  std::optional<bool> sessionResumption;
  std::optional<bool> compressionSelection;
  std::optional<bool> clipboardFiles;
  std::optional<bool> directMediaOnly;
  std::optional<bool> clipboardStreaming;
  std::optional<std::int64_t> clipboardFileByteLimit;
  std::optional<bool> interactiveChannelsV2;
  std::optional<std::vector<std::string>> codecs;
  std::optional<bool> telemetry;
  std::optional<bool> desktopExperience;
  std::optional<bool> updatePending;

  // Sets these seven fields and leaves the other sixteen absent.
  static HostCapabilities make(std::string hostName, bool virtualDisplay, bool screenCapture,
                               bool accessibility, bool audio,
                               std::optional<bool> sessionResumption = std::nullopt,
                               std::optional<bool> compressionSelection = std::nullopt);

  Json toJson() const;
  static HostCapabilities fromJson(const Json& json);
  friend bool operator==(const HostCapabilities&, const HostCapabilities&) = default;
};

// What the host knows about itself when it greets a device.
struct HostFacts {
  std::optional<std::string> localizedHostName;
  bool virtualDisplayAvailable = false;
  bool screenCaptureGranted = false;
  bool accessibilityTrusted = false;
  bool remoteTerminalAvailable = false;
  bool hardwareHevcEncoder = false;
  bool updatePending = false;
  // What a host may lack: an overview of its windows to open, a discovery
  // of Simulator windows, a locked-use controller.
  bool opensOverview = true;
  bool simulatorWindows = true;
  bool lockedUse = true;
};

// The greeting a Halvix host announces for the given facts.
HostCapabilities announcedCapabilities(const HostFacts& facts);

}  // namespace hx
