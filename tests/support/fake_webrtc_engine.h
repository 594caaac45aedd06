#pragma once

// A WebRTC engine in memory, for unit tests of the code built on
// platform/webrtc. It keeps the real engine's threading contract (callbacks
// and completions are posted to the loop, nothing runs after close()) and
// lets a test:
//  - see every call (descriptions set, candidates added, configurations,
//    bitrates, channels and tracks made, messages sent);
//  - script answers (an offer that fails or yields nothing, a refused
//    description, a statistics report, a refused configuration);
//  - drive events (states, local candidates, channels the peer opens,
//    buffered amounts, messages from the peer);
//  - link two fake connections so that negotiating between them connects
//    them and their channels carry messages both ways.
//
// Events are posted to the loop: run it (runUntilIdle) to see them.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/event_loop.h"
#include "platform/webrtc/audio_device.h"
#include "platform/webrtc/peer_connection.h"

namespace hx::test {

class FakeDataChannel final : public webrtc::DataChannel,
                              public std::enable_shared_from_this<FakeDataChannel> {
 public:
  FakeDataChannel(EventLoop& loop, std::string label, webrtc::DataChannelInit init);

  const std::string& label() const override { return label_; }
  bool ordered() const override { return init_.ordered; }
  std::optional<int> maxRetransmits() const override { return init_.maxRetransmits; }
  const webrtc::DataChannelInit& init() const { return init_; }
  webrtc::DataChannelState state() const override { return state_; }
  std::uint64_t bufferedAmount() const override { return bufferedAmount_; }
  bool send(ByteView data, bool binary) override;
  void setCallbacks(webrtc::DataChannelCallbacks callbacks,
                    webrtc::MessageDelivery delivery) override;
  void close() override;

  // --- for tests ---
  struct Sent {
    Bytes data;
    bool binary = true;
  };
  // Every message the channel accepted, in order.
  std::vector<Sent> sent;
  // Accept or refuse later sends (a refused send changes nothing).
  bool acceptSends = true;
  // Accepted bytes add to the buffered amount instead of leaving at once.
  bool holdSentBytes = false;
  bool closeCalled = false;
  webrtc::MessageDelivery delivery() const { return delivery_; }

  // Posts onStateChange.
  void setState(webrtc::DataChannelState state);
  // Posts onBufferedAmountChange.
  void setBufferedAmount(std::uint64_t amount);
  // A message from the peer, delivered as the real engine would: on the
  // calling thread for receivingThread delivery, else posted to the loop.
  void receive(ByteView data, bool binary = true);
  // Messages accepted from now on also reach `peer` (a linked connection's
  // channel of the same label).
  void linkTo(const std::shared_ptr<FakeDataChannel>& peer) { peer_ = peer; }
  // After close() of its connection no callback runs.
  void detach();

 private:
  EventLoop& loop_;
  const std::string label_;
  const webrtc::DataChannelInit init_;
  webrtc::DataChannelState state_ = webrtc::DataChannelState::connecting;
  std::uint64_t bufferedAmount_ = 0;
  webrtc::DataChannelCallbacks callbacks_;
  webrtc::MessageDelivery delivery_ = webrtc::MessageDelivery::loop;
  std::deque<Sent> pending_;
  std::weak_ptr<FakeDataChannel> peer_;
  bool detached_ = false;
};

class FakeVideoSender final : public webrtc::EncodedVideoSender {
 public:
  explicit FakeVideoSender(webrtc::EncodedVideoTrackInit init) : init_(std::move(init)) {
    parameters_.encodings.push_back({});
  }

  const std::string& trackId() const override { return init_.trackId; }
  std::optional<webrtc::VideoCodec> negotiatedCodec() const override { return negotiated_; }
  bool sendFrame(ByteView accessUnit, const webrtc::EncodedFrameInfo& info) override;
  webrtc::RtpParameters parameters() const override { return parameters_; }
  bool setParameters(const webrtc::RtpParameters& parameters) override;
  webrtc::BitrateSettings bitrates() const override { return bitrates_; }
  void setCallbacks(Callbacks callbacks) override { callbacks_ = std::move(callbacks); }

  // --- for tests ---
  const webrtc::EncodedVideoTrackInit& init() const { return init_; }
  std::vector<webrtc::EncodedFrameInfo> frames;
  std::vector<Bytes> accessUnits;
  bool connected = false;
  int parameterWrites = 0;
  void negotiate(const webrtc::VideoCodec& codec);
  void requestKeyFrame();
  void setBitrates(const webrtc::BitrateSettings& bitrates) { bitrates_ = bitrates; }

 private:
  const webrtc::EncodedVideoTrackInit init_;
  std::optional<webrtc::VideoCodec> negotiated_;
  webrtc::RtpParameters parameters_;
  webrtc::BitrateSettings bitrates_;
  Callbacks callbacks_;
};

class FakeRemoteTrack final : public webrtc::RemoteVideoTrack {
 public:
  FakeRemoteTrack(std::string trackId, std::string codec)
      : trackId_(std::move(trackId)), codec_(std::move(codec)) {}
  const std::string& trackId() const override { return trackId_; }
  const std::string& codecName() const override { return codec_; }
  void setSink(Sink sink) override { sink_ = std::move(sink); }
  // A frame, handed to the sink on the calling thread.
  void deliver(std::uint32_t rtpTimestamp, ByteView accessUnit = {});

 private:
  const std::string trackId_;
  const std::string codec_;
  Sink sink_;
};

class FakePeerConnection final : public webrtc::PeerConnection,
                                 public std::enable_shared_from_this<FakePeerConnection> {
 public:
  FakePeerConnection(EventLoop& loop, webrtc::Configuration configuration);

  void setCallbacks(webrtc::PeerConnectionCallbacks callbacks) override;
  std::shared_ptr<webrtc::DataChannel> createDataChannel(
      const std::string& label, const webrtc::DataChannelInit& init) override;
  std::shared_ptr<webrtc::EncodedVideoSender> addEncodedVideoTrack(
      const webrtc::EncodedVideoTrackInit& init) override;
  std::vector<std::shared_ptr<webrtc::EncodedVideoSender>> videoSenders() const override;
  bool addAudioTrack(const std::string& trackId,
                     const std::vector<std::string>& streamIds) override;
  void createOffer(const webrtc::OfferOptions& options, webrtc::DescriptionCallback done) override;
  void createAnswer(webrtc::DescriptionCallback done) override;
  void setLocalDescription(const webrtc::SessionDescription& description,
                           webrtc::CompletionCallback done) override;
  void setRemoteDescription(const webrtc::SessionDescription& description,
                            webrtc::CompletionCallback done) override;
  void addIceCandidate(const webrtc::IceCandidate& candidate,
                       webrtc::CompletionCallback done) override;
  void restartIce() override { restartRequested_ = true; }
  std::optional<webrtc::SessionDescription> localDescription() const override { return local_; }
  std::optional<webrtc::SessionDescription> remoteDescription() const override { return remote_; }
  webrtc::SignalingState signalingState() const override { return signaling_; }
  webrtc::PeerConnectionState connectionState() const override { return connection_; }
  webrtc::IceConnectionState iceConnectionState() const override { return ice_; }
  webrtc::Configuration configuration() const override { return configuration_; }
  bool setConfiguration(const webrtc::Configuration& configuration) override;
  bool setBitrates(const webrtc::BitrateSettings& bitrates) override;
  void getStats(webrtc::StatisticsCallback done) override;
  void close() override;

  // --- what the code under test did ---
  struct OfferRequest {
    bool iceRestart = false;
  };
  std::vector<OfferRequest> offers;
  int answers = 0;
  std::vector<webrtc::SessionDescription> localDescriptionsSet;
  std::vector<webrtc::SessionDescription> remoteDescriptionsSet;
  std::vector<webrtc::IceCandidate> candidatesAdded;
  std::vector<webrtc::Configuration> configurationsSet;
  std::vector<webrtc::BitrateSettings> bitratesSet;
  std::vector<std::shared_ptr<FakeDataChannel>> channels;  // made here or opened by the peer
  std::vector<std::shared_ptr<FakeVideoSender>> senders;
  struct AudioTrack {
    std::string trackId;
    std::vector<std::string> streamIds;
    friend bool operator==(const AudioTrack&, const AudioTrack&) = default;
  };
  std::vector<AudioTrack> audioTracks;
  int statsRequests = 0;
  bool closed = false;
  std::shared_ptr<FakeDataChannel> channel(const std::string& label) const;

  // --- scripted answers ---
  // The next offer or answer fails with this text, or yields no description.
  std::optional<std::string> failNextDescription;
  bool nextDescriptionEmpty = false;
  std::optional<std::string> failNextSetLocal;
  std::optional<std::string> failNextSetRemote;
  bool acceptConfiguration = true;
  std::vector<DesktopRTCStatistic> statistics;
  // Completions of setRemoteDescription wait for completeRemoteDescriptions().
  bool holdRemoteDescriptions = false;
  void completeRemoteDescriptions();

  // --- events, posted to the loop ---
  void setSignalingState(webrtc::SignalingState state);
  void setConnectionState(webrtc::PeerConnectionState state);
  void setIceConnectionState(webrtc::IceConnectionState state);
  void emitIceCandidate(const webrtc::IceCandidate& candidate);
  // A channel the peer opened; it arrives open.
  std::shared_ptr<FakeDataChannel> openChannelFromPeer(const std::string& label,
                                                       webrtc::DataChannelInit init = {});
  std::shared_ptr<FakeRemoteTrack> addTrackFromPeer(const std::string& trackId,
                                                    const std::string& codec);

  // Negotiating between two linked connections (offer, answer) connects
  // them: their states become connected and the offerer's channels open on
  // the answerer, linked both ways.
  static void link(const std::shared_ptr<FakePeerConnection>& a,
                   const std::shared_ptr<FakePeerConnection>& b);

 private:
  void post(std::function<void()> fn);
  void describe(webrtc::SdpType type, const webrtc::OfferOptions& options,
                webrtc::DescriptionCallback done);
  void maybeConnect();

  EventLoop& loop_;
  webrtc::Configuration configuration_;
  webrtc::PeerConnectionCallbacks callbacks_;
  std::optional<webrtc::SessionDescription> local_;
  std::optional<webrtc::SessionDescription> remote_;
  webrtc::SignalingState signaling_ = webrtc::SignalingState::stable;
  webrtc::PeerConnectionState connection_ = webrtc::PeerConnectionState::new_;
  webrtc::IceConnectionState ice_ = webrtc::IceConnectionState::new_;
  bool restartRequested_ = false;
  int descriptions_ = 0;
  std::vector<std::function<void()>> heldRemote_;
  std::weak_ptr<FakePeerConnection> linked_;
};

class FakePeerConnectionFactory final : public webrtc::PeerConnectionFactory {
 public:
  explicit FakePeerConnectionFactory(EventLoop& loop,
                                     std::shared_ptr<webrtc::AudioDevice> audioDevice = nullptr)
      : audioDevice(std::move(audioDevice)), loop_(loop) {}

  webrtc::FactoryOptions options() const override { return options_; }
  void setOptions(const webrtc::FactoryOptions& options) override { options_ = options; }
  std::shared_ptr<webrtc::PeerConnection> createPeerConnection(
      const webrtc::Configuration& configuration) override;

  // Every connection made, in order; the next creation fails when set.
  std::vector<std::shared_ptr<FakePeerConnection>> connections;
  bool failNextCreation = false;
  // New connections hold their remote descriptions' completions.
  bool holdRemoteDescriptions = false;
  // The device the factory was made with; the fake never drives it.
  std::shared_ptr<webrtc::AudioDevice> audioDevice;

 private:
  EventLoop& loop_;
  webrtc::FactoryOptions options_;
};

}  // namespace hx::test
