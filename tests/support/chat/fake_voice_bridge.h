#pragma once

// A voice bridge that records what the voice side asks of it: the start's
// arguments, the candidates in order, typed text and stops. A test makes
// its start fail, makes it refuse text, and sends events through the start's
// callback.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/voice/voice_bridge.h"

namespace hx::test {

class FakeVoiceBridge final : public VoiceBridge {
 public:
  struct Start {
    std::string offer;
    std::vector<RelayICE> iceServers;
    HostThirdPartyVoiceRuntimeConfig config;
    StudioVoiceOptions options;
    std::shared_ptr<StudioCLI> rpc;
  };

  Task<void> start(std::string offerSDP, std::vector<RelayICE> iceServers,
                   HostThirdPartyVoiceRuntimeConfig config, StudioVoiceOptions options,
                   std::shared_ptr<StudioCLI> rpc, StudioVoiceEventHandler eventHandler) override {
    started = Start{std::move(offerSDP), std::move(iceServers), std::move(config),
                    std::move(options), rpc};
    onEvent = std::move(eventHandler);
    if (startFailure) std::rethrow_exception(startFailure);
    co_return;
  }
  void addRemoteCandidate(const VoiceICECandidatePayload& candidate) override {
    candidates.push_back(candidate);
  }
  bool sendUserText(const std::string& text) override {
    texts.push_back(text);
    return takesText;
  }
  void stop() override {
    ++stops;
    if (started && started->rpc) started->rpc->close();
  }

  std::optional<Start> started;
  StudioVoiceEventHandler onEvent;
  std::vector<VoiceICECandidatePayload> candidates;
  std::vector<std::string> texts;
  int stops = 0;
  // What start throws, and whether typed text is taken.
  std::exception_ptr startFailure;
  bool takesText = true;
};

}  // namespace hx::test
