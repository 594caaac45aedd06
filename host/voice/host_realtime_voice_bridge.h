#pragma once

// The bridge that carries a call to an outside realtime speech service: it
// answers the phone's WebRTC offer with one audio track each way and adopts
// the phone's "oai-events" channel, while its RealtimeProviderSession talks
// to the service. The phone's voice and the model's pass through the
// bridge's HeadlessVoiceAudioDevice, on a peer-connection factory of the
// bridge's own (the one exception to one factory per process: this one
// plays and records through the device).
//
// Lives on the owner's loop: every member is called there, every event is
// raised there. The engine's audio thread only posts uplink chunks to it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/voice/headless_voice_audio_device.h"
#include "host/voice/realtime_provider_session.h"
#include "host/voice/voice_bridge.h"
#include "platform/webrtc/peer_connection.h"

namespace hx {

class HostRealtimeVoiceBridge final : public VoiceBridge,
                                      public std::enable_shared_from_this<HostRealtimeVoiceBridge> {
 public:
  // The phone's candidates kept until its offer is applied.
  static constexpr std::size_t maxPendingCandidates = 128;
  static constexpr const char* trackID = "host-voice";
  static constexpr const char* streamID = "project-call-host";
  static constexpr const char* eventsChannelLabel = "oai-events";

  struct Parts {
    // The factory for the bridge's device; none: WebRTCFactoryConfig's.
    std::function<std::shared_ptr<webrtc::PeerConnectionFactory>(
        std::shared_ptr<webrtc::AudioDevice>)>
        makeFactory;
    // Opens the service's sockets; none: RealtimeProviderSession's.
    std::shared_ptr<net::WebSocketConnector> sockets;
    // Where the device's timer fires; none: its own thread.
    EventLoop* deviceTimerLoop = nullptr;
  };

  static std::shared_ptr<HostRealtimeVoiceBridge> create(EventLoop& loop, Parts parts);
  static std::shared_ptr<HostRealtimeVoiceBridge> create(EventLoop& loop) { return create(loop, Parts{}); }
  ~HostRealtimeVoiceBridge() override;

  // The session's instructions and, with a client, the call's Codex thread
  // (reporting its events through the handler given); until the
  // conversation has its own, the instructions are empty.
  std::function<Task<std::string>(const StudioVoiceOptions& options,
                                  std::shared_ptr<StudioCLI> rpc,
                                  StudioVoiceEventHandler onEvent)>
      prepareSession;

  Task<void> start(std::string offerSDP, std::vector<RelayICE> iceServers,
                   HostThirdPartyVoiceRuntimeConfig config, StudioVoiceOptions options,
                   std::shared_ptr<StudioCLI> rpc, StudioVoiceEventHandler onEvent) override;
  void addRemoteCandidate(const VoiceICECandidatePayload& candidate) override;
  bool sendUserText(const std::string& text) override;
  void stop() override;

  // For the conversation and tests.
  HeadlessVoiceAudioDevice& audioDevice() { return *audioDevice_; }
  RealtimeProviderSession& provider() { return *provider_; }
  const std::shared_ptr<webrtc::DataChannel>& eventsChannel() const { return eventsChannel_; }
  bool isStopped() const { return stopped_; }
  bool hasPeer() const { return peer_ != nullptr; }

 private:
  HostRealtimeVoiceBridge(EventLoop& loop, Parts parts);
  Task<void> setupWebRTC(std::string offerSDP, std::vector<RelayICE> iceServers,
                         StudioVoiceEventHandler onEvent);
  void raise(StudioVoiceEvent event);
  void addToPeer(const VoiceICECandidatePayload& candidate);

  EventLoop& loop_;
  const std::shared_ptr<HeadlessVoiceAudioDevice> audioDevice_;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory_;
  std::shared_ptr<RealtimeProviderSession> provider_;
  std::shared_ptr<webrtc::PeerConnection> peer_;
  std::shared_ptr<webrtc::DataChannel> eventsChannel_;
  bool remoteDescriptionSet_ = false;
  std::vector<VoiceICECandidatePayload> pendingRemoteCandidates_;
  std::shared_ptr<StudioCLI> rpc_;
  bool stopped_ = false;
  StudioVoiceEventHandler eventHandler_;
};

}  // namespace hx
