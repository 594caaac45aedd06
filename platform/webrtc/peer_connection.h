#pragma once

// The WebRTC engine: peer connections with in-band data channels, an
// encoded-video sender, remote video tracks and statistics. Everything Halvix
// does with WebRTC (desktop sessions, file transfer, project chat, voice) goes
// through these interfaces; gst_peer_connection_factory.h makes the real
// engine, tests/support/fake_webrtc_engine.h a loopback fake.
//
// Threads: a peer connection belongs to the event loop it was made with.
// Call its operations on that loop; its callbacks and completions run on it
// too, except where a member says otherwise (data-channel messages on request,
// key-frame requests, received video frames). After close() no callback and
// no completion of the connection or of its channels runs any more.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/media/desktop_rtc_statistic.h"
#include "platform/webrtc/data_channel.h"
#include "platform/webrtc/video_track.h"
#include "platform/webrtc/webrtc_types.h"

namespace hx::webrtc {

struct PeerConnectionCallbacks {
  std::function<void(SignalingState)> onSignalingChange;
  std::function<void(PeerConnectionState)> onConnectionChange;
  std::function<void(IceConnectionState)> onIceConnectionChange;
  // A local candidate to trickle to the peer.
  std::function<void(const IceCandidate&)> onIceCandidate;
  // A channel the peer opened. It is already wired: messages that arrive
  // before its callbacks are set wait for them.
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;
  // A video track the peer sends.
  std::function<void(std::shared_ptr<RemoteVideoTrack>)> onVideoTrack;
};

// Results of the description operations: a failure carries the engine's
// error text.
struct DescriptionResult {
  std::optional<SessionDescription> description;
  std::optional<std::string> error;
};
using DescriptionCallback = std::function<void(DescriptionResult)>;
using CompletionCallback = std::function<void(std::optional<std::string> error)>;
using StatisticsCallback = std::function<void(std::vector<DesktopRTCStatistic>)>;

struct OfferOptions {
  // New ICE credentials in the offer; the transport restarts its checks once
  // the answer arrives, and the channels and tracks carry on.
  bool iceRestart = false;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual void setCallbacks(PeerConnectionCallbacks callbacks) = 0;

  // A channel announced to the peer in band; null once closed.
  virtual std::shared_ptr<DataChannel> createDataChannel(const std::string& label,
                                                         const DataChannelInit& init) = 0;
  // The sending video track; call before the first offer. Null once closed.
  virtual std::shared_ptr<EncodedVideoSender> addEncodedVideoTrack(
      const EncodedVideoTrackInit& init) = 0;
  virtual std::vector<std::shared_ptr<EncodedVideoSender>> videoSenders() const = 0;
  // A sending and receiving audio track in stream `streamIds` (the first is
  // announced): it carries what the factory's audio device records. Call
  // before the offer or before applying the peer's offer. False once closed
  // or when the engine cannot send audio.
  virtual bool addAudioTrack(const std::string& trackId,
                             const std::vector<std::string>& streamIds) = 0;

  virtual void createOffer(const OfferOptions& options, DescriptionCallback done) = 0;
  virtual void createAnswer(DescriptionCallback done) = 0;
  virtual void setLocalDescription(const SessionDescription& description,
                                   CompletionCallback done) = 0;
  virtual void setRemoteDescription(const SessionDescription& description,
                                    CompletionCallback done) = 0;
  // Added at once when a remote description exists, else refused with an
  // error (keeping candidates for later is the caller's choice).
  virtual void addIceCandidate(const IceCandidate& candidate, CompletionCallback done) = 0;
  // Makes the next offer an ICE restart, as OfferOptions::iceRestart does.
  virtual void restartIce() = 0;

  virtual std::optional<SessionDescription> localDescription() const = 0;
  virtual std::optional<SessionDescription> remoteDescription() const = 0;
  virtual SignalingState signalingState() const = 0;
  virtual PeerConnectionState connectionState() const = 0;
  virtual IceConnectionState iceConnectionState() const = 0;

  virtual Configuration configuration() const = 0;
  // Applies a new configuration (ICE servers and policies) to later
  // gathering; false, and nothing changed, when it changes what cannot
  // change on a live connection (bundle policy, SDP semantics).
  virtual bool setConfiguration(const Configuration& configuration) = 0;
  virtual bool setBitrates(const BitrateSettings& bitrates) = 0;

  // The statistics report: entries with the W3C types and member names.
  virtual void getStats(StatisticsCallback done) = 0;

  // Closes the channels and the transport; the connection state becomes
  // closed without a callback. Calling it again does nothing.
  virtual void close() = 0;
};

// Settings of a factory that the engine records. The GStreamer engine keeps
// no network monitor of its own and gathers on every interface, VPNs
// included, whatever they say.
struct FactoryOptions {
  bool ignoreVPNNetworkAdapter = false;
  bool disableNetworkMonitor = false;

  friend bool operator==(const FactoryOptions&, const FactoryOptions&) = default;
};

class PeerConnectionFactory {
 public:
  virtual ~PeerConnectionFactory() = default;

  virtual FactoryOptions options() const = 0;
  virtual void setOptions(const FactoryOptions& options) = 0;
  // A new peer connection on the factory's loop; null when the engine could
  // not make one.
  virtual std::shared_ptr<PeerConnection> createPeerConnection(
      const Configuration& configuration) = 0;
};

}  // namespace hx::webrtc
