#include "core/protocol/host_capabilities.h"

#include "core/codec/json_codec.h"
#include "core/protocol/computer_wording.h"
#include "core/protocol/protocol_limits.h"

namespace hx {

HostCapabilities HostCapabilities::make(std::string hostName, bool virtualDisplay,
                                        bool screenCapture, bool accessibility, bool audio,
                                        std::optional<bool> sessionResumption,
                                        std::optional<bool> compressionSelection) {
  HostCapabilities c;
  c.hostName = std::move(hostName);
  c.virtualDisplay = virtualDisplay;
  c.screenCapture = screenCapture;
  c.accessibility = accessibility;
  c.audio = audio;
  c.sessionResumption = sessionResumption;
  c.compressionSelection = compressionSelection;
  return c;
}

Json HostCapabilities::toJson() const {
  return JsonObjectWriter()
      .put("remoteTerminalV1", remoteTerminalV1)
      .put("opensMissionControl", opensMissionControl)
      .put("lockedUseV1", lockedUseV1)
      .put("simulatorWindowV1", simulatorWindowV1)
      .put("manualSimulatorWindowV1", manualSimulatorWindowV1)
      .put("simulatorHomeButtonV1", simulatorHomeButtonV1)
      .put("hostName", hostName)
      .put("virtualDisplay", virtualDisplay)
      .put("liveDisplayResize", liveDisplayResize)
      .put("screenCapture", screenCapture)
      .put("accessibility", accessibility)
      .put("audio", audio)
      .put("sessionResumption", sessionResumption)
      .put("compressionSelection", compressionSelection)
      .put("clipboardFiles", clipboardFiles)
      .put("directMediaOnly", directMediaOnly)
      .put("clipboardStreaming", clipboardStreaming)
      .put("clipboardFileByteLimit", clipboardFileByteLimit)
      .put("interactiveChannelsV2", interactiveChannelsV2)
      .put("codecs", codecs)
      .put("telemetry", telemetry)
      .put("desktopExperience", desktopExperience)
      .put("updatePending", updatePending)
      .take();
}

HostCapabilities HostCapabilities::fromJson(const Json& json) {
  JsonObjectReader r(json, "HostCapabilities");
  return HostCapabilities{
      .remoteTerminalV1 = r.optional<bool>("remoteTerminalV1"),
      .opensMissionControl = r.optional<bool>("opensMissionControl"),
      .lockedUseV1 = r.optional<bool>("lockedUseV1"),
      .simulatorWindowV1 = r.optional<bool>("simulatorWindowV1"),
      .manualSimulatorWindowV1 = r.optional<bool>("manualSimulatorWindowV1"),
      .simulatorHomeButtonV1 = r.optional<bool>("simulatorHomeButtonV1"),
      .hostName = r.required<std::string>("hostName"),
      .virtualDisplay = r.required<bool>("virtualDisplay"),
      .liveDisplayResize = r.optional<bool>("liveDisplayResize"),
      .screenCapture = r.required<bool>("screenCapture"),
      .accessibility = r.required<bool>("accessibility"),
      .audio = r.required<bool>("audio"),
      .sessionResumption = r.optional<bool>("sessionResumption"),
      .compressionSelection = r.optional<bool>("compressionSelection"),
      .clipboardFiles = r.optional<bool>("clipboardFiles"),
      .directMediaOnly = r.optional<bool>("directMediaOnly"),
      .clipboardStreaming = r.optional<bool>("clipboardStreaming"),
      .clipboardFileByteLimit = r.optional<std::int64_t>("clipboardFileByteLimit"),
      .interactiveChannelsV2 = r.optional<bool>("interactiveChannelsV2"),
      .codecs = r.optional<std::vector<std::string>>("codecs"),
      .telemetry = r.optional<bool>("telemetry"),
      .desktopExperience = r.optional<bool>("desktopExperience"),
      .updatePending = r.optional<bool>("updatePending"),
  };
}

HostCapabilities announcedCapabilities(const HostFacts& facts) {
  const std::string name = facts.localizedHostName && !facts.localizedHostName->empty()
                               ? *facts.localizedHostName
                               : std::string(ComputerWording::fallbackName);
  HostCapabilities c =
      HostCapabilities::make(name, facts.virtualDisplayAvailable, facts.screenCaptureGranted,
                             facts.accessibilityTrusted, false, true, true);
  c.liveDisplayResize = facts.virtualDisplayAvailable;
  c.remoteTerminalV1 = facts.remoteTerminalAvailable;
  c.opensMissionControl = facts.opensOverview;
  c.lockedUseV1 = facts.lockedUse;
  c.simulatorWindowV1 = facts.simulatorWindows;
  c.manualSimulatorWindowV1 = facts.simulatorWindows;
  c.simulatorHomeButtonV1 = facts.simulatorWindows;
  c.clipboardFiles = true;
  c.directMediaOnly = true;
  c.clipboardStreaming = true;
  c.interactiveChannelsV2 = true;
  c.telemetry = true;
  c.desktopExperience = true;
  c.clipboardFileByteLimit = ProtocolLimits::clipboardFileBytes;
  std::vector<std::string> codecs;
  if (facts.hardwareHevcEncoder) codecs.emplace_back("H265");
  for (const char* codec : {"H264", "VP9", "AV1"}) codecs.emplace_back(codec);
  c.codecs = std::move(codecs);
  c.updatePending = facts.updatePending;
  return c;
}

}  // namespace hx
