#include "remote/voice/device_call_audio.h"

#include <exception>
#include <utility>

#include "common/webrtc/webrtc_factory_config.h"
#include "core/base/error_text.h"
#include "core/chat/voice_config.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger callLog("call-audio");

constexpr const char* kTrackID = "phone-voice";
constexpr const char* kStreamID = "project-call-phone";

}  // namespace

struct DeviceCallAudio::Call {
  Uuid id;
  // Held only for the call: dropping both frees the sound device.
  std::shared_ptr<webrtc::PeerConnectionFactory> factory;
  std::shared_ptr<webrtc::PeerConnection> peer;
  std::shared_ptr<webrtc::DataChannel> events;
  bool answered = false;
  bool reportedConnected = false;
  std::vector<webrtc::IceCandidate> early;
};

std::shared_ptr<DeviceCallAudio> DeviceCallAudio::create(EventLoop& loop, Parts parts) {
  return std::shared_ptr<DeviceCallAudio>(new DeviceCallAudio(loop, std::move(parts)));
}

DeviceCallAudio::DeviceCallAudio(EventLoop& loop, Parts parts)
    : loop_(loop), parts_(std::move(parts)) {
  if (!parts_.makeFactory) {
    parts_.makeFactory = [&loop](std::shared_ptr<webrtc::AudioDevice> device) {
      return WebRTCFactoryConfig::makeFactory(loop, std::move(device));
    };
  }
}

DeviceCallAudio::~DeviceCallAudio() { close(); }

std::optional<Uuid> DeviceCallAudio::currentCall() const {
  if (!call_) return std::nullopt;
  return call_->id;
}

bool DeviceCallAudio::isCurrent(const Uuid& call) const { return call_ && call_->id == call; }

void DeviceCallAudio::phoneEvent(const ChatPacket& packet) {
  if (!packet.call) return;
  const Uuid& call = *packet.call;
  if (call_ && call_->id != call) return;
  if (packet.kind == "outgoing" || packet.kind == "incoming") {
    if (!call_) start(call);
  } else if (!call_) {
    return;
  } else if (packet.kind == "answerSDP") {
    if (packet.text) applyAnswer(*packet.text);
  } else if (packet.kind == "voiceICE") {
    if (packet.iceCandidate) addRemoteCandidate(*packet.iceCandidate);
  } else if (packet.kind == "ended") {
    close();
  }
}

void DeviceCallAudio::localHangup(const Uuid& call) {
  if (isCurrent(call)) close();
}

void DeviceCallAudio::start(const Uuid& call) {
  call_ = std::make_unique<Call>();
  call_->id = call;
  std::shared_ptr<webrtc::AudioDevice> device;
  try {
    device = parts_.openAudio();
  } catch (const std::exception&) {
    fail(kNoAudioDevice, errorText(std::current_exception(), "no sound device"));
    return;
  }
  call_->factory = parts_.makeFactory(std::move(device));
  webrtc::Configuration configuration;
  WebRTCFactoryConfig::makeConfiguration(configuration, {}, true);
  call_->peer = call_->factory ? call_->factory->createPeerConnection(configuration) : nullptr;
  if (!call_->peer) {
    fail(kConnectionFailed, "the engine made no peer connection");
    return;
  }
  if (!call_->peer->addAudioTrack(kTrackID, {kStreamID})) {
    fail(kConnectionFailed, "the engine cannot send audio");
    return;
  }
  // The host's voice path talks to the voice model's events over this
  // channel; the device only has to offer it.
  call_->events = call_->peer->createDataChannel(kEventsChannelLabel, {});

  std::weak_ptr<DeviceCallAudio> weak = weak_from_this();
  webrtc::PeerConnectionCallbacks callbacks;
  callbacks.onIceCandidate = [weak, call](const webrtc::IceCandidate& candidate) {
    auto self = weak.lock();
    if (!self || !self->isCurrent(call)) return;
    ChatPacket packet{.kind = "voiceICE"};
    packet.call = call;
    packet.iceCandidate =
        VoiceICECandidatePayload{candidate.sdp, candidate.mlineIndex, candidate.mid};
    self->parts_.send(packet);
  };
  callbacks.onConnectionChange = [weak, call](webrtc::PeerConnectionState state) {
    auto self = weak.lock();
    if (self && self->isCurrent(call)) self->connectionChanged(state);
  };
  call_->peer->setCallbacks(std::move(callbacks));
  callLog.info("call " + call.toString() + ": audio open, offering");
  offer(call);
}

void DeviceCallAudio::offer(const Uuid& call) {
  std::weak_ptr<DeviceCallAudio> weak = weak_from_this();
  call_->peer->createOffer({}, [weak, call](webrtc::DescriptionResult result) {
    auto self = weak.lock();
    if (!self || !self->isCurrent(call)) return;
    if (!result.description) {
      self->fail(kConnectionFailed, "no offer: " + result.error.value_or("none given"));
      return;
    }
    const webrtc::SessionDescription offer = *result.description;
    self->call_->peer->setLocalDescription(
        offer, [weak, call, offer](std::optional<std::string> error) {
          auto self = weak.lock();
          if (!self || !self->isCurrent(call)) return;
          if (error) {
            self->fail(kConnectionFailed, "offer not applied: " + *error);
            return;
          }
          if (offer.sdp.size() >= kOfferLimitBytes) {
            self->fail(kOfferTooLarge, "offer of " + std::to_string(offer.sdp.size()) + " bytes");
            return;
          }
          ChatPacket packet{.kind = "offer", .text = offer.sdp};
          packet.call = call;
          self->parts_.send(packet);
        });
  });
}

void DeviceCallAudio::applyAnswer(const std::string& sdp) {
  if (call_->answered) return;
  call_->answered = true;
  const Uuid call = call_->id;
  std::weak_ptr<DeviceCallAudio> weak = weak_from_this();
  call_->peer->setRemoteDescription(
      {webrtc::SdpType::answer, sdp}, [weak, call](std::optional<std::string> error) {
        auto self = weak.lock();
        if (!self || !self->isCurrent(call)) return;
        if (error) {
          self->fail(kConnectionFailed, "answer not applied: " + *error);
          return;
        }
        for (const webrtc::IceCandidate& candidate : std::exchange(self->call_->early, {})) {
          self->call_->peer->addIceCandidate(candidate, nullptr);
        }
      });
}

void DeviceCallAudio::addRemoteCandidate(const VoiceICECandidatePayload& payload) {
  const webrtc::IceCandidate candidate{payload.sdp, payload.sdpMid, payload.sdpMLineIndex};
  if (call_->peer->remoteDescription()) {
    call_->peer->addIceCandidate(candidate, nullptr);
  } else if (call_->early.size() < kEarlyCandidateLimit) {
    call_->early.push_back(candidate);
  }
}

void DeviceCallAudio::connectionChanged(webrtc::PeerConnectionState state) {
  if (state == webrtc::PeerConnectionState::connected && !call_->reportedConnected) {
    call_->reportedConnected = true;
    callLog.info("call " + call_->id.toString() + ": media connected");
    ChatPacket packet{.kind = "connected"};
    packet.call = call_->id;
    parts_.send(packet);
  } else if (state == webrtc::PeerConnectionState::failed) {
    fail(kConnectionFailed, "the connection failed");
  }
}

void DeviceCallAudio::fail(const std::string& reason, const std::string& detail) {
  callLog.warning("call " + call_->id.toString() + ": " + detail);
  ChatPacket packet{.kind = "end", .text = reason};
  packet.call = call_->id;
  close();
  parts_.send(packet);
}

void DeviceCallAudio::close() {
  if (!call_) return;
  const std::unique_ptr<Call> call = std::move(call_);
  if (call->events) call->events->close();
  if (call->peer) call->peer->close();
  callLog.info("call " + call->id.toString() + ": audio closed");
}

}  // namespace hx
