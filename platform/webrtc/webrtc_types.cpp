#include "platform/webrtc/webrtc_types.h"

#include "platform/webrtc/data_channel.h"

namespace hx::webrtc {

std::string_view toString(SdpType type) { return type == SdpType::offer ? "offer" : "answer"; }

std::optional<SdpType> sdpTypeFrom(std::string_view text) {
  if (text == "offer") return SdpType::offer;
  if (text == "answer") return SdpType::answer;
  return std::nullopt;
}

std::string_view toString(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::new_:
      return "new";
    case PeerConnectionState::connecting:
      return "connecting";
    case PeerConnectionState::connected:
      return "connected";
    case PeerConnectionState::disconnected:
      return "disconnected";
    case PeerConnectionState::failed:
      return "failed";
    case PeerConnectionState::closed:
      return "closed";
  }
  return "closed";
}

std::string_view toString(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::new_:
      return "new";
    case IceConnectionState::checking:
      return "checking";
    case IceConnectionState::connected:
      return "connected";
    case IceConnectionState::completed:
      return "completed";
    case IceConnectionState::failed:
      return "failed";
    case IceConnectionState::disconnected:
      return "disconnected";
    case IceConnectionState::closed:
      return "closed";
  }
  return "closed";
}

std::string_view toString(SignalingState state) {
  switch (state) {
    case SignalingState::stable:
      return "stable";
    case SignalingState::haveLocalOffer:
      return "have-local-offer";
    case SignalingState::haveRemoteOffer:
      return "have-remote-offer";
    case SignalingState::haveLocalPrAnswer:
      return "have-local-pranswer";
    case SignalingState::haveRemotePrAnswer:
      return "have-remote-pranswer";
    case SignalingState::closed:
      return "closed";
  }
  return "closed";
}

std::string_view toString(DataChannelState state) {
  switch (state) {
    case DataChannelState::connecting:
      return "connecting";
    case DataChannelState::open:
      return "open";
    case DataChannelState::closing:
      return "closing";
    case DataChannelState::closed:
      return "closed";
  }
  return "closed";
}

}  // namespace hx::webrtc
