#pragma once

#include <cstdint>
#include <optional>

#include "core/codec/json_fwd.h"
#include "core/codec/uuid.h"
#include "core/protocol/desktop_experience_mode.h"
#include "core/protocol/desktop_transport_mode.h"
#include "core/protocol/display_configuration.h"
#include "core/protocol/video_quality.h"

namespace hx {

// What a device sends when it wants a desktop session: the display it wants,
// its transport and media choices, and which newer features it speaks. Only
// `takeover` and `display` are required; every other field stays absent when
// the device leaves it out, and the receiver decides what absence means.
struct SessionRequest {
  std::optional<std::int64_t> connectionBudgetMS;
  bool takeover = false;
  DisplayConfiguration display;
  std::optional<DesktopTransportMode> transportMode;
  std::optional<DesktopPlacement> placement;
  std::optional<Uuid> resumeSessionID;
  std::optional<bool> restartICE;
  std::optional<bool> followIPhoneSimulator;
  // Only fresh input is to be applied (the input freshness rule).
  std::optional<bool> freshInput;
  std::optional<VideoCompression> compression;
  std::optional<bool> clipboardFiles;
  std::optional<bool> directMediaOnly;
  std::optional<bool> clipboardStreaming;
  std::optional<std::int64_t> clipboardFileByteLimit;
  std::optional<bool> interactiveChannelsV2;
  std::optional<Uuid> logicalSessionID;
  // Absent for a device that has no experience modes.
  std::optional<DesktopExperienceMode> experienceMode;
  std::optional<bool> explicitFileTransfer;

  SessionRequest() = default;
  // Sets these eight fields and leaves the other ten absent.
  SessionRequest(bool takeover, DisplayConfiguration display,
                 std::optional<DesktopTransportMode> transportMode = std::nullopt,
                 std::optional<DesktopPlacement> placement = std::nullopt,
                 std::optional<Uuid> resumeSessionID = std::nullopt,
                 std::optional<bool> restartICE = std::nullopt,
                 std::optional<bool> freshInput = std::nullopt,
                 std::optional<VideoCompression> compression = std::nullopt);

  // `placement`, or `mirror` when the device named none.
  DesktopPlacement resolvedPlacement() const {
    return placement.value_or(DesktopPlacement::mirror);
  }

  // Throws ConnectionFault::unavailable("Update the app to continue.") unless
  // the device uses direct media only and names a transport: older devices
  // cannot take part in a session of this host. Decoding never calls it.
  void validate() const;

  Json toJson() const;
  static SessionRequest fromJson(const Json& json);
  friend bool operator==(const SessionRequest&, const SessionRequest&) = default;
};

}  // namespace hx
