#include "core/protocol/session_request.h"

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"

namespace hx {

SessionRequest::SessionRequest(bool takeover, DisplayConfiguration display,
                               std::optional<DesktopTransportMode> transportMode,
                               std::optional<DesktopPlacement> placement,
                               std::optional<Uuid> resumeSessionID, std::optional<bool> restartICE,
                               std::optional<bool> freshInput,
                               std::optional<VideoCompression> compression)
    : takeover(takeover),
      display(std::move(display)),
      transportMode(transportMode),
      placement(placement),
      resumeSessionID(resumeSessionID),
      restartICE(restartICE),
      freshInput(freshInput),
      compression(compression) {}

void SessionRequest::validate() const {
  if (directMediaOnly != true || !transportMode) {
    throw ConnectionFault::unavailable("Update the app to continue.");
  }
}

Json SessionRequest::toJson() const {
  return JsonObjectWriter()
      .put("connectionBudgetMS", connectionBudgetMS)
      .put("takeover", takeover)
      .put("display", display)
      .put("transportMode", transportMode)
      .put("placement", placement)
      .put("resumeSessionID", resumeSessionID)
      .put("restartICE", restartICE)
      .put("followIPhoneSimulator", followIPhoneSimulator)
      .put("freshInput", freshInput)
      .put("compression", compression)
      .put("clipboardFiles", clipboardFiles)
      .put("directMediaOnly", directMediaOnly)
      .put("clipboardStreaming", clipboardStreaming)
      .put("clipboardFileByteLimit", clipboardFileByteLimit)
      .put("interactiveChannelsV2", interactiveChannelsV2)
      .put("logicalSessionID", logicalSessionID)
      .put("experienceMode", experienceMode)
      .put("explicitFileTransfer", explicitFileTransfer)
      .take();
}

SessionRequest SessionRequest::fromJson(const Json& json) {
  JsonObjectReader r(json, "SessionRequest");
  SessionRequest s(r.required<bool>("takeover"), r.required<DisplayConfiguration>("display"));
  s.connectionBudgetMS = r.optional<std::int64_t>("connectionBudgetMS");
  s.transportMode = r.optional<DesktopTransportMode>("transportMode");
  s.placement = r.optional<DesktopPlacement>("placement");
  s.resumeSessionID = r.optional<Uuid>("resumeSessionID");
  s.restartICE = r.optional<bool>("restartICE");
  s.followIPhoneSimulator = r.optional<bool>("followIPhoneSimulator");
  s.freshInput = r.optional<bool>("freshInput");
  s.compression = r.optional<VideoCompression>("compression");
  s.clipboardFiles = r.optional<bool>("clipboardFiles");
  s.directMediaOnly = r.optional<bool>("directMediaOnly");
  s.clipboardStreaming = r.optional<bool>("clipboardStreaming");
  s.clipboardFileByteLimit = r.optional<std::int64_t>("clipboardFileByteLimit");
  s.interactiveChannelsV2 = r.optional<bool>("interactiveChannelsV2");
  s.logicalSessionID = r.optional<Uuid>("logicalSessionID");
  s.experienceMode = r.optional<DesktopExperienceMode>("experienceMode");
  s.explicitFileTransfer = r.optional<bool>("explicitFileTransfer");
  return s;
}

}  // namespace hx
