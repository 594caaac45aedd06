#include "common/webrtc/webrtc_factory_config.h"

#include "core/media/desktop_udp_policy.h"
#include "core/protocol/desktop_transport_mode.h"
#include "platform/webrtc/gst_peer_connection_factory.h"

namespace hx {

std::shared_ptr<webrtc::PeerConnectionFactory> WebRTCFactoryConfig::makeFactory(
    EventLoop& loop, std::shared_ptr<webrtc::AudioDevice> audioDevice) {
  auto factory = webrtc::makeGstPeerConnectionFactory(loop, {}, std::move(audioDevice));
  configureFactory(*factory);
  return factory;
}

void WebRTCFactoryConfig::configureFactory(webrtc::PeerConnectionFactory& factory) {
  webrtc::FactoryOptions options = factory.options();
  options.ignoreVPNNetworkAdapter = false;
  options.disableNetworkMonitor = true;
  factory.setOptions(options);
}

void WebRTCFactoryConfig::makeConfiguration(webrtc::Configuration& configuration,
                                            std::span<const RelayICE> ice,
                                            bool continualGathering) {
  configuration.sdpSemantics = webrtc::SdpSemantics::unifiedPlan;
  configuration.bundlePolicy = webrtc::BundlePolicy::maxBundle;
  configuration.iceServers.clear();
  for (const RelayICE& entry : iceServers(DesktopTransportMode::direct, ice)) {
    configuration.iceServers.push_back(
        webrtc::IceServer{entry.urls, entry.username, entry.credential, entry.tlsHostname});
  }
  configuration.iceTransportPolicy = webrtc::IceTransportPolicy::all;
  configuration.candidateNetworkPolicy = webrtc::CandidateNetworkPolicy::all;
  configuration.disableIPv6OnWiFi = false;
  configuration.maxIPv6Networks = 8;
  configuration.continualGatheringPolicy = continualGathering
                                               ? webrtc::ContinualGatheringPolicy::gatherContinually
                                               : webrtc::ContinualGatheringPolicy::gatherOnce;
  configuration.surfaceIceCandidatesOnIceTransportTypeChanged = true;
  configuration.tcpCandidatePolicy = webrtc::TcpCandidatePolicy::disabled;
}

}  // namespace hx
