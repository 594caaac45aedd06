#pragma once

// A call's bridge to an outside realtime speech service: it answers the
// device's WebRTC offer itself and carries the audio between the device and
// the service, optionally handing work to Codex through an attached client.

#include <memory>
#include <string>
#include <vector>

#include "core/chat/voice_config.h"
#include "core/protocol/relay_ice.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/cli/studio_voice_event.h"
#include "host/codex/cli/studio_voice_options.h"
#include "host/voice/voice_runtime_config.h"
#include "platform/runtime/task.h"

namespace hx {

class VoiceBridge {
 public:
  virtual ~VoiceBridge() = default;

  // Once per bridge, on the owner's loop: answers the offer (reported as an
  // `answer` event), opens the service's session and returns once it is
  // configured. Events come on the same loop, each awaited before the next,
  // for as long as the bridge runs. `rpc`, when given, belongs to the bridge
  // from here on: stop() ends it. Throws StudioVoiceError, StudioLaunchError
  // or the failure of any other step.
  virtual Task<void> start(std::string offerSDP, std::vector<RelayICE> iceServers,
                           HostThirdPartyVoiceRuntimeConfig config, StudioVoiceOptions options,
                           std::shared_ptr<StudioCLI> rpc, StudioVoiceEventHandler onEvent) = 0;
  // A candidate of the device, in the order it sent them; one that comes
  // before the offer is applied waits for it.
  virtual void addRemoteCandidate(const VoiceICECandidatePayload& candidate) = 0;
  // Typed text as the user's words; false when the session cannot take it.
  virtual bool sendUserText(const std::string& text) = 0;
  // Ends the call's media, the service's session and the attached client;
  // never blocks, and a second stop does nothing.
  virtual void stop() = 0;
};

}  // namespace hx
