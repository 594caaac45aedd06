#pragma once

// The bridge that carries a call to an outside realtime speech service: it
// answers the phone's WebRTC offer with one audio track each way and adopts
// the phone's "oai-events" channel, while its RealtimeProviderSession talks
// to the service. The phone's voice and the model's pass through the
// bridge's HeadlessVoiceAudioDevice, on a peer-connection factory of the
// bridge's own (the one exception to one factory per process: this one
// plays and records through the device).
//
// The conversation: what the service sends becomes the model's voice in the
// device, events on the phone's channel, transcript lines for the owner and
// tool calls; with a Codex client attached, the call's Codex thread is
// prepared as it starts and the model may hand work to Codex through two
// tools, whose results come back to the model as "[BACKEND] " turns.
// (host_realtime_voice_bridge_events.cpp, _context.cpp, _tools.cpp)
//
// Lives on the owner's loop: every member is called there, every event is
// raised there. The engine's audio thread only posts uplink chunks to it.

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/codec/json_fwd.h"
#include "host/codex/cli/studio_voice_prompt_bundle.h"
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
    // Whether Codex's sandbox holds for `client`'s work in `workspace`,
    // asked once per call before its first delegation; none: the tool's own
    // sandbox command is asked (CodexSandboxProbe), writing in the first of
    // `sandboxProbeFolders` outside the workspace (none: the user's Halvix
    // data and runtime folders).
    std::function<Task<bool>(std::shared_ptr<StudioCLI> client, std::string workspace)>
        sandboxHolds;
    std::vector<std::filesystem::path> sandboxProbeFolders;
  };

  // Bounds on what the service controls: answered call ids remembered (an
  // older one seen again counts as new), calls whose arguments are still
  // streaming and the bytes of each one's arguments, and each Gemini
  // transcript buffer. What goes past a bound is dropped.
  static constexpr std::size_t maxHandledToolCallIDs = 1024;
  static constexpr std::size_t maxPendingToolCalls = 64;
  static constexpr std::size_t maxToolArgumentBytes = 1024 * 1024;
  static constexpr std::size_t maxGeminiTranscriptBytes = 1024 * 1024;
  // Lines compared for repeats.
  static constexpr std::size_t recentTranscriptWindow = 12;
  // The part of a Codex result the model hears, in graphemes.
  static constexpr std::size_t maxBackendResultGraphemes = 6000;
  static constexpr const char* setupFailed = "Voice setup failed.";
  static constexpr const char* sandboxUnavailable =
      "Codex's sandbox is not available on this computer, so this call can't hand work to Codex.";

  static std::shared_ptr<HostRealtimeVoiceBridge> create(EventLoop& loop, Parts parts);
  static std::shared_ptr<HostRealtimeVoiceBridge> create(EventLoop& loop) {
    return create(loop, Parts{});
  }
  ~HostRealtimeVoiceBridge() override;

  // The session's instructions: the bundle's prompt and start
  // instructions, then a "## Workspace Snapshot" of its developer items and
  // a "## Recent Session Context" of its user and assistant items.
  static std::string composeInstructions(const StudioVoicePromptBundle& bundle);

  Task<void> start(std::string offerSDP, std::vector<RelayICE> iceServers,
                   HostThirdPartyVoiceRuntimeConfig config, StudioVoiceOptions options,
                   std::shared_ptr<StudioCLI> rpc, StudioVoiceEventHandler onEvent) override;
  void addRemoteCandidate(const VoiceICECandidatePayload& candidate) override;
  bool sendUserText(const std::string& text) override;
  void stop() override;

  // What the service sends, one message at a time (the provider session
  // awaits each): Gemini Live messages other than "setupComplete", and
  // OpenAI-style events other than "session.updated".
  Task<void> handleGeminiMessage(Json message);
  Task<void> handleRealtimeEvent(std::string type, Json event);
  // One call of a tool; answered once per call id.
  Task<void> handleToolCall(std::string callID, std::optional<std::string> name,
                            std::optional<std::string> arguments);

  // For tests.
  HeadlessVoiceAudioDevice& audioDevice() { return *audioDevice_; }
  RealtimeProviderSession& provider() { return *provider_; }
  const std::shared_ptr<webrtc::DataChannel>& eventsChannel() const { return eventsChannel_; }
  bool isStopped() const { return stopped_; }
  bool hasPeer() const { return peer_ != nullptr; }
  bool hasBackendTask() const { return backendTask_.has_value(); }
  std::size_t pendingToolCallCount() const { return pendingToolCalls_.size(); }

 private:
  HostRealtimeVoiceBridge(EventLoop& loop, Parts parts);
  Task<void> setupWebRTC(std::string offerSDP, std::vector<RelayICE> iceServers,
                         StudioVoiceEventHandler onEvent);
  void raise(StudioVoiceEvent event);
  void addToPeer(const VoiceICECandidatePayload& candidate);

  // The session context: with a client, the call's thread prepared (its
  // events raised through `onEvent`) and the backend task started; gives
  // the instructions.
  Task<std::string> prepareSessionContext(StudioVoiceOptions options,
                                          std::shared_ptr<StudioCLI> rpc,
                                          StudioVoiceEventHandler onEvent);
  static Task<void> runBackend(std::weak_ptr<HostRealtimeVoiceBridge> weak,
                               std::shared_ptr<StudioCLI> rpc, std::string runtimeID);
  static Task<void> forwardBackendEvent(std::weak_ptr<HostRealtimeVoiceBridge> weak,
                                        StudioVoiceEvent event);

  Task<void> handleServerContent(Json content);
  Task<void> handleProviderError();
  // Closes the user's Gemini turn: its line, then "…transcription.completed".
  Task<void> closeGeminiUserTurn(std::string text);
  Task<void> emitTranscript(std::string role, std::string text);
  void forwardToPhone(const Json& event);
  void queueModelAudio(const Bytes& pcm);
  void rememberToolCall(const std::string& callID, const std::string& name,
                        const std::string& arguments, bool replace);

  Task<std::string> delegate(const std::string& arguments);
  Task<bool> sandboxAllowsDelegation();
  void sendFunctionCallOutput(const std::string& callID, const std::string& name,
                              const std::string& output);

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
  std::optional<TaskHandle> backendTask_;
  std::optional<HostThirdPartyVoiceRuntimeConfig> runtimeConfig_;
  std::string sessionInstructions_;
  std::string workspace_;
  std::function<Task<bool>(std::shared_ptr<StudioCLI>, std::string)> sandboxHolds_;

  // The conversation's state.
  bool retriedMinimalSessionUpdate_ = false;
  bool streamingAudioActive_ = false;
  std::deque<std::pair<std::string, std::string>> recentTranscripts_;
  std::string geminiInputTranscriptBuffer_;
  std::string geminiOutputTranscriptBuffer_;
  struct PendingToolCall {
    std::string name;
    std::string arguments;
    bool overflowed = false;
  };
  std::map<std::string, PendingToolCall> pendingToolCalls_;
  // Newest last; the set for look-ups.
  std::deque<std::string> handledToolCallOrder_;
  std::set<std::string> handledToolCallIDs_;
  // The sandbox's answer for this call, once asked; the room was told.
  std::optional<bool> sandboxAnswer_;
};

}  // namespace hx
