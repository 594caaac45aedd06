#pragma once

// The audio of the device's voice calls. When the host offers a call
// ("outgoing", or "incoming") it opens the microphone and speaker, makes a
// peer connection with one Opus track and the "oai-events" channel the
// host's voice path expects, and sends its offer and candidates; the host's
// answer and candidates go to that connection, and once media flows the host
// hears "connected". "ended", a hang-up here or a failed connection closes
// it, which frees the sound device. One call at a time: packets of any other
// call are ignored.
//
// When the sound device cannot be opened, or the connection fails, the call
// is ended towards the host with the reason, which the host logs and sends
// back in its "ended" for the chat to show.
//
// Lives on the chat client's loop; every call is made there and every
// callback of the connection runs there.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/chat/chat_packet.h"
#include "core/codec/uuid.h"
#include "platform/runtime/event_loop.h"
#include "platform/webrtc/audio_device.h"
#include "platform/webrtc/peer_connection.h"
#include "remote/chat/chat_call_audio.h"

namespace hx {

class DeviceCallAudio final : public ChatCallAudio,
                              public std::enable_shared_from_this<DeviceCallAudio> {
 public:
  // Reasons the device ends a call with.
  static constexpr const char* kNoAudioDevice = "No audio device was found.";
  static constexpr const char* kConnectionFailed = "The call's connection failed.";
  static constexpr const char* kOfferTooLarge = "The call's offer is too large.";
  // The host takes offers below this many bytes.
  static constexpr std::size_t kOfferLimitBytes = 48000;
  // The host's candidates kept until its answer arrives.
  static constexpr std::size_t kEarlyCandidateLimit = 128;
  static constexpr const char* kEventsChannelLabel = "oai-events";

  struct Parts {
    // Sends a call packet to the host (the chat client's sendPacket).
    std::function<void(const ChatPacket&)> send;
    // Opens the microphone and speaker for one call; throws when there are
    // none.
    std::function<std::shared_ptr<webrtc::AudioDevice>()> openAudio;
    // A factory playing and recording through the call's device; unset:
    // WebRTCFactoryConfig::makeFactory on the loop.
    std::function<std::shared_ptr<webrtc::PeerConnectionFactory>(
        std::shared_ptr<webrtc::AudioDevice>)>
        makeFactory;
  };

  static std::shared_ptr<DeviceCallAudio> create(EventLoop& loop, Parts parts);
  ~DeviceCallAudio() override;

  void phoneEvent(const ChatPacket& packet) override;
  void localHangup(const Uuid& call) override;

  // The call whose audio runs, if any.
  std::optional<Uuid> currentCall() const;

 private:
  struct Call;
  DeviceCallAudio(EventLoop& loop, Parts parts);

  void start(const Uuid& call);
  void offer(const Uuid& call);
  void applyAnswer(const std::string& sdp);
  void addRemoteCandidate(const VoiceICECandidatePayload& candidate);
  void connectionChanged(webrtc::PeerConnectionState state);
  // Ends the call towards the host with `reason` and closes it here.
  void fail(const std::string& reason, const std::string& detail);
  void close();
  bool isCurrent(const Uuid& call) const;

  EventLoop& loop_;
  Parts parts_;
  std::unique_ptr<Call> call_;
};

}  // namespace hx
