#include "host/voice/host_realtime_voice_bridge.h"

#include "common/webrtc/webrtc_factory_config.h"
#include "core/base/platform_file_error.h"
#include "core/codec/json_codec.h"
#include "core/media/desktop_udp_policy.h"
#include "host/codex/server/codex_sandbox_probe.h"
#include "host/voice/realtime_provider_wire.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger kBridgeLog("voice-bridge");

[[noreturn]] void unsupported(const char* what) {
  throw PlatformFileError(PlatformFileError::Code::featureUnsupported, what);
}

// The service's messages reach a bridge that still exists.
Task<void> geminiMessage(std::weak_ptr<HostRealtimeVoiceBridge> weak, Json message) {
  if (auto bridge = weak.lock()) {
    Task<void> handled = bridge->handleGeminiMessage(std::move(message));
    co_await std::move(handled);
  }
}

Task<void> realtimeEvent(std::weak_ptr<HostRealtimeVoiceBridge> weak, std::string type,
                         Json event) {
  if (auto bridge = weak.lock()) {
    Task<void> handled = bridge->handleRealtimeEvent(std::move(type), std::move(event));
    co_await std::move(handled);
  }
}

}  // namespace

std::shared_ptr<HostRealtimeVoiceBridge> HostRealtimeVoiceBridge::create(EventLoop& loop,
                                                                         Parts parts) {
  return std::shared_ptr<HostRealtimeVoiceBridge>(
      new HostRealtimeVoiceBridge(loop, std::move(parts)));
}

HostRealtimeVoiceBridge::HostRealtimeVoiceBridge(EventLoop& loop, Parts parts)
    : loop_(loop), audioDevice_(HeadlessVoiceAudioDevice::create(parts.deviceTimerLoop)) {
  factory_ = parts.makeFactory ? parts.makeFactory(audioDevice_)
                               : WebRTCFactoryConfig::makeFactory(loop, audioDevice_);
  provider_ = RealtimeProviderSession::create(
      loop, parts.sockets ? parts.sockets : RealtimeProviderSession::makeConnector(loop));
  sandboxHolds_ = std::move(parts.sandboxHolds);
  if (!sandboxHolds_) {
    sandboxHolds_ = [&loop, folders = std::move(parts.sandboxProbeFolders)](
                        std::shared_ptr<StudioCLI> client, std::string workspace) {
      std::vector<std::filesystem::path> outside = folders;
      if (outside.empty()) {
        const Folders user = Folders::forCurrentUser();
        outside = {user.data / "codex-sandbox-probe", user.runtime / "codex-sandbox-probe"};
      }
      return CodexSandboxProbe::sandboxHolds(loop, client->cliPath(), std::move(workspace),
                                             std::move(outside));
    };
  }
}

HostRealtimeVoiceBridge::~HostRealtimeVoiceBridge() { stop(); }

Task<void> HostRealtimeVoiceBridge::start(std::string offerSDP, std::vector<RelayICE> iceServers,
                                          HostThirdPartyVoiceRuntimeConfig config,
                                          StudioVoiceOptions options,
                                          std::shared_ptr<StudioCLI> rpc,
                                          StudioVoiceEventHandler onEvent) {
  auto self = shared_from_this();
  if (stopped_) {
    if (rpc) rpc->close();
    throw Cancelled();
  }
  eventHandler_ = onEvent;
  rpc_ = rpc;
  runtimeConfig_ = config;
  workspace_ = options.directory;
  provider_->onEvent = onEvent;
  std::weak_ptr<HostRealtimeVoiceBridge> weak = self;
  provider_->onGeminiMessage = [weak](Json message) {
    return geminiMessage(weak, std::move(message));
  };
  provider_->onRealtimeEvent = [weak](std::string type, Json event) {
    return realtimeEvent(weak, std::move(type), std::move(event));
  };

  Task<std::string> preparing = prepareSessionContext(options, rpc, onEvent);
  std::string instructions = co_await std::move(preparing);
  if (stopped_) throw Cancelled();
  sessionInstructions_ = instructions;

  audioDevice_->setUplinkSampleRate(RealtimeProvider::uplinkSampleRate(config));
  Task<void> setup = setupWebRTC(std::move(offerSDP), std::move(iceServers), onEvent);
  co_await std::move(setup);
  if (stopped_) throw Cancelled();
  provider_->connect(config, instructions, rpc_ != nullptr);

  // The engine's audio thread hands each chunk to the loop, where it is sent.
  EventLoop* loop = &loop_;
  audioDevice_->setOnUplinkPCM24k([weak, loop](Bytes chunk) {
    loop->post([weak, chunk = std::move(chunk)] {
      auto bridge = weak.lock();
      if (bridge && !bridge->stopped_) bridge->provider_->appendUplinkAudio(chunk);
    });
  });
}

Task<void> HostRealtimeVoiceBridge::setupWebRTC(std::string offerSDP,
                                                std::vector<RelayICE> iceServers,
                                                StudioVoiceEventHandler onEvent) {
  auto self = shared_from_this();
  webrtc::Configuration configuration;
  WebRTCFactoryConfig::makeConfiguration(configuration, iceServers, true);
  auto peer = factory_->createPeerConnection(configuration);
  if (!peer) unsupported("the engine made no peer connection");
  if (!peer->addAudioTrack(trackID, {streamID})) {
    peer->close();
    unsupported("the engine cannot send audio");
  }
  if (stopped_) {
    peer->close();
    throw Cancelled();
  }
  peer_ = peer;
  std::weak_ptr<HostRealtimeVoiceBridge> weak = self;
  webrtc::PeerConnectionCallbacks callbacks;
  callbacks.onIceCandidate = [weak](const webrtc::IceCandidate& candidate) {
    auto bridge = weak.lock();
    if (!bridge || bridge->stopped_ || !DesktopUDPPolicy::allowsCandidate(candidate.sdp)) return;
    bridge->raise({StudioVoiceEvent::IceCandidate{
        {DesktopUDPPolicy::prioritizingTailscaleCandidate(candidate.sdp), candidate.mlineIndex,
         candidate.mid}}});
  };
  callbacks.onIceConnectionChange = [weak](webrtc::IceConnectionState state) {
    auto bridge = weak.lock();
    if (!bridge || bridge->stopped_) return;
    if (state == webrtc::IceConnectionState::failed || state == webrtc::IceConnectionState::closed)
      bridge->raise({StudioVoiceEvent::Closed{}});
  };
  callbacks.onDataChannel = [weak](std::shared_ptr<webrtc::DataChannel> channel) {
    auto bridge = weak.lock();
    if (!bridge || bridge->stopped_ || channel->label() != eventsChannelLabel) return;
    bridge->eventsChannel_ = std::move(channel);
  };
  peer->setCallbacks(std::move(callbacks));

  Completion<std::optional<std::string>> applied;
  peer->setRemoteDescription(
      {webrtc::SdpType::offer, DesktopUDPPolicy::filteringSDP(offerSDP)},
      [applied](std::optional<std::string> error) mutable { applied.resolve(std::move(error)); });
  if (auto error = co_await applied) throw Error(*error);
  if (stopped_) throw Cancelled();

  remoteDescriptionSet_ = true;
  // Each queued candidate in order; one arriving meanwhile goes straight
  // to the peer, so none is added twice.
  const std::vector<VoiceICECandidatePayload> pending = std::exchange(pendingRemoteCandidates_, {});
  for (const auto& candidate : pending) addToPeer(candidate);

  Completion<webrtc::DescriptionResult> answered;
  peer->createAnswer([answered](webrtc::DescriptionResult result) mutable {
    answered.resolve(std::move(result));
  });
  const webrtc::DescriptionResult answer = co_await answered;
  if (answer.error) throw Error(*answer.error);
  if (!answer.description) unsupported("the engine gave no answer");
  if (stopped_) throw Cancelled();

  Completion<std::optional<std::string>> set;
  peer->setLocalDescription(*answer.description, [set](std::optional<std::string> error) mutable {
    set.resolve(std::move(error));
  });
  if (auto error = co_await set) throw Error(*error);
  StudioVoiceEvent event{StudioVoiceEvent::Answer{answer.description->sdp}};
  Task<void> reported = onEvent(std::move(event));
  co_await std::move(reported);
}

void HostRealtimeVoiceBridge::addRemoteCandidate(const VoiceICECandidatePayload& candidate) {
  if (!DesktopUDPPolicy::allowsCandidate(candidate.sdp)) return;
  VoiceICECandidatePayload admitted = candidate;
  admitted.sdp = DesktopUDPPolicy::prioritizingTailscaleCandidate(candidate.sdp);
  if (stopped_) return;
  if (remoteDescriptionSet_) {
    addToPeer(admitted);
  } else if (pendingRemoteCandidates_.size() < maxPendingCandidates) {
    pendingRemoteCandidates_.push_back(std::move(admitted));
  }
}

void HostRealtimeVoiceBridge::addToPeer(const VoiceICECandidatePayload& candidate) {
  if (peer_)
    peer_->addIceCandidate({candidate.sdp, candidate.sdpMid, candidate.sdpMLineIndex}, nullptr);
}

bool HostRealtimeVoiceBridge::sendUserText(const std::string& text) {
  if (stopped_) return false;
  return provider_->sendUserText(text);
}

void HostRealtimeVoiceBridge::stop() {
  if (stopped_) return;
  stopped_ = true;
  audioDevice_->setOnUplinkPCM24k(nullptr);
  provider_->stop();
  if (backendTask_) backendTask_->cancel();
  backendTask_.reset();
  if (eventsChannel_) {
    eventsChannel_->setCallbacks({}, webrtc::MessageDelivery::loop);
    eventsChannel_->close();
    eventsChannel_.reset();
  }
  if (peer_) {
    peer_->setCallbacks({});
    peer_->close();
    peer_.reset();
  }
  pendingRemoteCandidates_.clear();
  audioDevice_->terminateDevice();
  if (auto rpc = std::exchange(rpc_, nullptr)) rpc->close();
  kBridgeLog.info("bridge stopped");
}

// Events raised outside start run in a task of their own.
void HostRealtimeVoiceBridge::raise(StudioVoiceEvent event) {
  if (stopped_ || !eventHandler_) return;
  spawn(loop_, eventHandler_(std::move(event)), "voice bridge event");
}

}  // namespace hx
