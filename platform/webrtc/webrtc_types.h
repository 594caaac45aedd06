#pragma once

// Plain values shared by the WebRTC engine's interfaces (peer_connection.h,
// data_channel.h, video_track.h). Names and defaults follow the W3C WebRTC
// API, so code written against the browser's API reads the same here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hx::webrtc {

enum class SdpType { offer, answer };

// "offer" or "answer"; any other text is not a description type.
std::string_view toString(SdpType type);
std::optional<SdpType> sdpTypeFrom(std::string_view text);

struct SessionDescription {
  SdpType type = SdpType::offer;
  std::string sdp;

  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

// One trickled candidate: the "candidate:..." text without "a=", the media
// section's identifier and its index in the description.
struct IceCandidate {
  std::string sdp;
  std::optional<std::string> mid;
  int mlineIndex = 0;

  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  std::optional<std::string> tlsHostname;
  // Certificates of TURN over TLS are always verified; there is no insecure
  // policy to choose.

  friend bool operator==(const IceServer&, const IceServer&) = default;
};

enum class SdpSemantics { unifiedPlan };
enum class BundlePolicy { balanced, maxBundle, maxCompat };
enum class IceTransportPolicy { all, relay };
enum class CandidateNetworkPolicy { all, lowCost };
enum class ContinualGatheringPolicy { gatherOnce, gatherContinually };
enum class TcpCandidatePolicy { enabled, disabled };

// A peer connection's configuration. Defaults are the browser's. Which
// members the GStreamer engine honours is stated in gst_peer_connection_factory.h.
struct Configuration {
  SdpSemantics sdpSemantics = SdpSemantics::unifiedPlan;
  BundlePolicy bundlePolicy = BundlePolicy::balanced;
  std::vector<IceServer> iceServers;
  IceTransportPolicy iceTransportPolicy = IceTransportPolicy::all;
  CandidateNetworkPolicy candidateNetworkPolicy = CandidateNetworkPolicy::all;
  bool disableIPv6OnWiFi = false;
  int maxIPv6Networks = 5;
  ContinualGatheringPolicy continualGatheringPolicy = ContinualGatheringPolicy::gatherOnce;
  bool surfaceIceCandidatesOnIceTransportTypeChanged = false;
  TcpCandidatePolicy tcpCandidatePolicy = TcpCandidatePolicy::enabled;
  int iceCandidatePoolSize = 0;

  friend bool operator==(const Configuration&, const Configuration&) = default;
};

// Numbered as the host's rules count them (new 0 ... closed 5).
enum class PeerConnectionState { new_, connecting, connected, disconnected, failed, closed };
enum class IceConnectionState {
  new_,
  checking,
  connected,
  completed,
  failed,
  disconnected,
  closed
};
enum class SignalingState {
  stable,
  haveLocalOffer,
  haveRemoteOffer,
  haveLocalPrAnswer,
  haveRemotePrAnswer,
  closed
};

std::string_view toString(PeerConnectionState state);
std::string_view toString(IceConnectionState state);
std::string_view toString(SignalingState state);

// One video codec as the session description names it: "H265" or "H264" and
// its format parameters ("profile-level-id" = "42e034", ...), which become
// the codec's a=fmtp line.
struct VideoCodec {
  std::string name;
  std::map<std::string, std::string> parameters;

  friend bool operator==(const VideoCodec&, const VideoCodec&) = default;
};

// Encoding parameters of a video sender. The engine does not encode: it keeps
// them for the encoder that feeds the sender, which reads them before each
// frame (video_track.h).
enum class DegradationPreference { disabled, maintainFramerate, maintainResolution, balanced };
enum class NetworkPriority { veryLow, low, medium, high };

struct RtpEncodingParameters {
  bool active = true;
  std::optional<int> maxBitrateBps;
  std::optional<int> minBitrateBps;
  std::optional<double> maxFramerate;
  std::optional<double> scaleResolutionDownBy;
  NetworkPriority networkPriority = NetworkPriority::low;

  friend bool operator==(const RtpEncodingParameters&, const RtpEncodingParameters&) = default;
};

struct RtpParameters {
  std::optional<DegradationPreference> degradationPreference;
  std::vector<RtpEncodingParameters> encodings;

  friend bool operator==(const RtpParameters&, const RtpParameters&) = default;
};

// The peer connection's bandwidth-estimator bounds, bits per second.
struct BitrateSettings {
  std::optional<int> minBitrateBps;
  std::optional<int> startBitrateBps;
  std::optional<int> maxBitrateBps;

  friend bool operator==(const BitrateSettings&, const BitrateSettings&) = default;
};

}  // namespace hx::webrtc
