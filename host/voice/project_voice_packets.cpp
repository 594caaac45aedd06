// The voice packets of a device: who may send which, the offer that starts
// the call's voice path, the phone's candidates, its media and the end.

#include <map>
#include <string_view>
#include <utility>

#include "host/codex/rpc/studio_errors.h"
#include "host/voice/project_voice_calls.h"

namespace hx::voice {

namespace {

bool takesPart(const ProjectVoiceCalls::Call& call, const std::string& deviceID) {
  return call.phone == deviceID || call.origin == deviceID;
}

}  // namespace

void ProjectVoiceCalls::handlePacket(const ChatPacket& packet, const std::string& deviceID) {
  using Row = void (ProjectVoiceCalls::*)(const ChatPacket&, const std::string&);
  static const std::map<std::string_view, Row> rows{
      {"callStatus", &ProjectVoiceCalls::onCallStatus},
      {"offer", &ProjectVoiceCalls::onOffer},
      {"voiceICE", &ProjectVoiceCalls::onVoiceICE},
      {"connected", &ProjectVoiceCalls::onConnected},
      {"end", &ProjectVoiceCalls::onEnd},
  };
  if (packet.kind == "dial") {
    handleDial(packet, deviceID);
    return;
  }
  // Every other row needs a call id.
  if (!packet.call) return;
  if (const auto row = rows.find(packet.kind); row != rows.end())
    (this->*row->second)(packet, deviceID);
}

void ProjectVoiceCalls::onCallStatus(const ChatPacket& packet, const std::string& deviceID) {
  const auto it = calls_.find(*packet.call);
  ChatPacket answer;
  answer.call = packet.call;
  if (it == calls_.end() || !takesPart(it->second, deviceID)) {
    answer.kind = "ended";
    answer.text = "Call ended";
  } else {
    answer.kind = "state";
    answer.text = it->second.connected ? "In call" : "Connecting";
  }
  sendTo(answer, deviceID);
}

void ProjectVoiceCalls::onOffer(const ChatPacket& packet, const std::string& deviceID) {
  const auto it = calls_.find(*packet.call);
  if (it == calls_.end() || it->second.phone != deviceID || it->second.accepted) return;
  if (!packet.text || packet.text->size() > maxOfferBytes) return;
  Call& call = it->second;
  // From here on a second offer is ignored, whatever becomes of this one.
  call.accepted = true;
  if (std::optional<HostThirdPartyVoiceRuntimeConfig> config = bridgeSettings()) {
    startBridgePath(call, *packet.text, std::move(*config));
  } else {
    startCodexPath(call, *packet.text);
  }
}

void ProjectVoiceCalls::onVoiceICE(const ChatPacket& packet, const std::string& deviceID) {
  const auto it = calls_.find(*packet.call);
  if (it == calls_.end() || it->second.phone != deviceID || !packet.iceCandidate) return;
  if (packet.iceCandidate->sdp.size() > maxCandidateBytes) return;
  Call& call = it->second;
  if (call.bridge) {
    // A copy: the bridge may call back.
    const std::shared_ptr<VoiceBridge> bridge = call.bridge;
    bridge->addRemoteCandidate(*packet.iceCandidate);
    return;
  }
  // Before the offer, only a call the bridge will carry keeps candidates;
  // Codex's voice never uses the phone's.
  if (call.accepted || call.earlyICE.size() >= maxEarlyCandidates) return;
  if (!bridgeSettings()) return;
  call.earlyICE.push_back(*packet.iceCandidate);
}

void ProjectVoiceCalls::onConnected(const ChatPacket& packet, const std::string& deviceID) {
  const auto it = calls_.find(*packet.call);
  if (it == calls_.end() || it->second.phone != deviceID || !it->second.accepted) return;
  it->second.mediaReady = true;
  enterCallIfReady(*packet.call);
}

void ProjectVoiceCalls::onEnd(const ChatPacket& packet, const std::string& deviceID) {
  const auto it = calls_.find(*packet.call);
  if (it == calls_.end() || !takesPart(it->second, deviceID)) return;
  const std::string reason =
      packet.text.value_or(it->second.connected ? "Call ended" : "Call canceled");
  endThroughHost(*packet.call, reason);
}

// --- The offer -------------------------------------------------------------------

std::optional<HostThirdPartyVoiceRuntimeConfig> ProjectVoiceCalls::bridgeSettings() const {
  if (!options_.makeBridge || !options_.providerSettings) return std::nullopt;
  std::optional<HostThirdPartyVoiceRuntimeConfig> config = options_.providerSettings();
  if (!config || config->endpointURL.empty() || config->apiKey.empty()) return std::nullopt;
  return config;
}

StudioVoiceOptions ProjectVoiceCalls::voiceOptions(const Call& call) const {
  StudioVoiceOptions options{.projectName = call.project.name,
                             .directory = call.project.directory.string()};
  if (const auto host = host_.lock()) {
    const auto room = host->rooms().find(call.room);
    if (room != host->rooms().end() && room->second.hasThread())
      options.thread = room->second.thread;
  }
  if (!options.thread) options.title = call.project.name + " \u00B7 Call";
  options.effort = "low";
  options.recentMessages = call.recentMessages;
  return options;
}

void ProjectVoiceCalls::startCodexPath(Call& call, std::string offer) {
  const auto host = host_.lock();
  const std::optional<std::string> cli = host ? host->findCodexCLI() : std::nullopt;
  if (!cli) {
    endThroughHost(call.id, StudioLaunchError(StudioLaunchError::Kind::missingCLI).what());
    return;
  }
  StudioCLI::Options client = host->codexClientOptions(*cli, call.project.directory);
  client.monitorSideband = true;
  client.openAIProvider = true;
  // The launch and the session run as a task: the loop goes on with the
  // device's next packets meanwhile.
  spawn(loop_,
        startCodexVoice(weak_from_this(), loop_, std::move(client), voiceOptions(call),
                        std::move(offer), call.id, call.room),
        "voice call " + call.id.toString());
}

void ProjectVoiceCalls::startBridgePath(Call& call, std::string offer,
                                        HostThirdPartyVoiceRuntimeConfig config) {
  const auto host = host_.lock();
  if (!host) return;
  // The attached client lets the speech model hand work to Codex; without
  // the tool the call goes on without it.
  std::optional<StudioCLI::Options> client;
  if (const std::optional<std::string> cli = host->findCodexCLI()) {
    client = host->codexClientOptions(*cli, call.project.directory);
  }
  const std::shared_ptr<VoiceBridge> bridge = options_.makeBridge();
  call.bridge = bridge;
  const Uuid callID = call.id;
  const Uuid roomID = call.room;
  const StudioVoiceOptions options = voiceOptions(call);
  const std::vector<VoiceICECandidatePayload> early = std::exchange(call.earlyICE, {});
  for (const VoiceICECandidatePayload& candidate : early) bridge->addRemoteCandidate(candidate);
  spawn(loop_,
        startBridgeVoice(weak_from_this(), loop_, bridge, std::move(offer), host->iceServers(),
                         std::move(config), options, std::move(client), callID, roomID),
        "voice call " + callID.toString());
}

}  // namespace hx::voice
