#pragma once

// The two settings every WebRTC peer connection of the host shares: how its
// factory is made and the configuration it gets. The desktop session, file
// transfer and project chat all use both.

#include <memory>
#include <span>

#include "core/protocol/relay_ice.h"
#include "platform/runtime/event_loop.h"
#include "platform/webrtc/audio_device.h"
#include "platform/webrtc/peer_connection.h"

namespace hx {

struct WebRTCFactoryConfig {
  // A new peer-connection factory whose connections live on `loop`, set up
  // as configureFactory() says. Audio tracks play and record through
  // `audioDevice`; without one the factory sends no audio. No sound card is
  // ever opened by it.
  static std::shared_ptr<webrtc::PeerConnectionFactory> makeFactory(
      EventLoop& loop, std::shared_ptr<webrtc::AudioDevice> audioDevice = nullptr);

  // The factory settings every factory gets: VPN interfaces take part in
  // gathering, and the engine runs no network monitor of its own.
  static void configureFactory(webrtc::PeerConnectionFactory& factory);

  // Sets the shared members of a configuration the caller made with the
  // defaults; every other member keeps its value. The ICE servers are the
  // plain STUN addresses of `ice` (DesktopTransportMode's reduction), so a
  // list reduced before gives the same result.
  static void makeConfiguration(webrtc::Configuration& configuration, std::span<const RelayICE> ice,
                                bool continualGathering);
};

}  // namespace hx
