#include "tests/support/fake_webrtc_engine.h"

#include <algorithm>
#include <utility>

#include "core/codec/json_codec.h"

namespace hx::test {

using namespace hx::webrtc;

// --- FakeDataChannel ---------------------------------------------------------

FakeDataChannel::FakeDataChannel(EventLoop& loop, std::string label, DataChannelInit init)
    : loop_(loop), label_(std::move(label)), init_(std::move(init)) {}

bool FakeDataChannel::send(ByteView data, bool binary) {
  if (detached_ || !acceptSends || state_ != DataChannelState::open) return false;
  if (data.size() > kMaxMessageBytes || bufferedAmount_ + data.size() > kMaxBufferedBytes)
    return false;
  sent.push_back({Bytes(data.begin(), data.end()), binary});
  if (holdSentBytes) setBufferedAmount(bufferedAmount_ + data.size());
  if (auto peer = peer_.lock()) peer->receive(data, binary);
  return true;
}

void FakeDataChannel::setCallbacks(DataChannelCallbacks callbacks, MessageDelivery delivery) {
  if (detached_) return;
  callbacks_ = std::move(callbacks);
  delivery_ = delivery;
  if (!callbacks_.onMessage) return;
  while (!pending_.empty()) {
    const Sent message = std::move(pending_.front());
    pending_.pop_front();
    callbacks_.onMessage(message.data, message.binary);
  }
}

void FakeDataChannel::close() {
  closeCalled = true;
  if (state_ == DataChannelState::closed) return;
  setState(DataChannelState::closing);
  setState(DataChannelState::closed);
}

void FakeDataChannel::setState(DataChannelState state) {
  state_ = state;
  loop_.post([weak = weak_from_this(), state] {
    auto self = weak.lock();
    if (self && !self->detached_ && self->callbacks_.onStateChange)
      self->callbacks_.onStateChange(state);
  });
}

void FakeDataChannel::setBufferedAmount(std::uint64_t amount) {
  bufferedAmount_ = amount;
  loop_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && !self->detached_ && self->callbacks_.onBufferedAmountChange) {
      self->callbacks_.onBufferedAmountChange();
    }
  });
}

void FakeDataChannel::receive(ByteView data, bool binary) {
  if (detached_) return;
  if (delivery_ == MessageDelivery::receivingThread && callbacks_.onMessage) {
    callbacks_.onMessage(data, binary);
    return;
  }
  loop_.post([weak = weak_from_this(), message = Sent{Bytes(data.begin(), data.end()), binary}] {
    auto self = weak.lock();
    if (!self || self->detached_) return;
    if (!self->callbacks_.onMessage) {
      self->pending_.push_back(message);
      return;
    }
    self->callbacks_.onMessage(message.data, message.binary);
  });
}

void FakeDataChannel::detach() {
  detached_ = true;
  callbacks_ = {};
  pending_.clear();
  state_ = DataChannelState::closed;
}

// --- FakeVideoSender ------------------------------------------------------------

bool FakeVideoSender::sendFrame(ByteView accessUnit, const EncodedFrameInfo& info) {
  if (accessUnit.empty() || !connected || !negotiated_) return false;
  frames.push_back(info);
  accessUnits.emplace_back(accessUnit.begin(), accessUnit.end());
  return true;
}

bool FakeVideoSender::setParameters(const RtpParameters& parameters) {
  if (parameters.encodings.size() != parameters_.encodings.size()) return false;
  parameters_ = parameters;
  ++parameterWrites;
  return true;
}

void FakeVideoSender::negotiate(const VideoCodec& codec) {
  negotiated_ = codec;
  if (callbacks_.onCodecNegotiated) callbacks_.onCodecNegotiated(codec);
}

void FakeVideoSender::requestKeyFrame() {
  if (callbacks_.onKeyFrameRequest) callbacks_.onKeyFrameRequest();
}

void FakeRemoteTrack::deliver(std::uint32_t rtpTimestamp, ByteView accessUnit) {
  if (sink_) sink_(ReceivedVideoFrame{accessUnit, rtpTimestamp, false});
}

// --- FakePeerConnection -------------------------------------------------------

FakePeerConnection::FakePeerConnection(EventLoop& loop, Configuration configuration)
    : loop_(loop), configuration_(std::move(configuration)) {}

void FakePeerConnection::post(std::function<void()> fn) {
  loop_.post([weak = weak_from_this(), fn = std::move(fn)] {
    auto self = weak.lock();
    if (self && !self->closed) fn();
  });
}

void FakePeerConnection::setCallbacks(PeerConnectionCallbacks callbacks) {
  if (!closed) callbacks_ = std::move(callbacks);
}

std::shared_ptr<DataChannel> FakePeerConnection::createDataChannel(const std::string& label,
                                                                   const DataChannelInit& init) {
  if (closed) return nullptr;
  auto channel = std::make_shared<FakeDataChannel>(loop_, label, init);
  channels.push_back(channel);
  return channel;
}

std::shared_ptr<EncodedVideoSender> FakePeerConnection::addEncodedVideoTrack(
    const EncodedVideoTrackInit& init) {
  if (closed) return nullptr;
  auto sender = std::make_shared<FakeVideoSender>(init);
  senders.push_back(sender);
  return sender;
}

bool FakePeerConnection::addAudioTrack(const std::string& trackId,
                                       const std::vector<std::string>& streamIds) {
  if (closed) return false;
  audioTracks.push_back({trackId, streamIds});
  return true;
}

std::vector<std::shared_ptr<EncodedVideoSender>> FakePeerConnection::videoSenders() const {
  return {senders.begin(), senders.end()};
}

void FakePeerConnection::describe(SdpType type, const OfferOptions& options,
                                  DescriptionCallback done) {
  DescriptionResult result;
  if (failNextDescription) {
    result.error = std::exchange(failNextDescription, std::nullopt);
  } else if (!std::exchange(nextDescriptionEmpty, false)) {
    ++descriptions_;
    result.description = SessionDescription{
        type, "v=0\r\ns=fake " + std::string(toString(type)) + " " + std::to_string(descriptions_) +
                  (options.iceRestart ? " ice-restart" : "") + "\r\n"};
  }
  post([done = std::move(done), result = std::move(result)] { done(result); });
}

void FakePeerConnection::createOffer(const OfferOptions& options, DescriptionCallback done) {
  if (closed) return;
  OfferOptions effective = options;
  effective.iceRestart = options.iceRestart || std::exchange(restartRequested_, false);
  offers.push_back({effective.iceRestart});
  describe(SdpType::offer, effective, std::move(done));
}

void FakePeerConnection::createAnswer(DescriptionCallback done) {
  if (closed) return;
  ++answers;
  describe(SdpType::answer, {}, std::move(done));
}

void FakePeerConnection::setLocalDescription(const SessionDescription& description,
                                             CompletionCallback done) {
  if (closed) return;
  localDescriptionsSet.push_back(description);
  std::optional<std::string> error = std::exchange(failNextSetLocal, std::nullopt);
  if (!error) {
    local_ = description;
    setSignalingState(description.type == SdpType::offer ? SignalingState::haveLocalOffer
                                                         : SignalingState::stable);
  }
  post([this, done = std::move(done), error] {
    done(error);
    if (!error) maybeConnect();
  });
}

void FakePeerConnection::setRemoteDescription(const SessionDescription& description,
                                              CompletionCallback done) {
  if (closed) return;
  remoteDescriptionsSet.push_back(description);
  std::optional<std::string> error = std::exchange(failNextSetRemote, std::nullopt);
  auto complete = [this, description, done = std::move(done), error] {
    if (!error) {
      remote_ = description;
      setSignalingState(description.type == SdpType::offer ? SignalingState::haveRemoteOffer
                                                           : SignalingState::stable);
    }
    post([this, done, error] {
      done(error);
      if (!error) maybeConnect();
    });
  };
  if (holdRemoteDescriptions) {
    heldRemote_.push_back(std::move(complete));
  } else {
    complete();
  }
}

void FakePeerConnection::completeRemoteDescriptions() {
  auto held = std::move(heldRemote_);
  heldRemote_.clear();
  for (auto& complete : held) complete();
}

void FakePeerConnection::addIceCandidate(const IceCandidate& candidate, CompletionCallback done) {
  if (closed) return;
  std::optional<std::string> error;
  if (remote_) {
    candidatesAdded.push_back(candidate);
  } else {
    error = "No remote description is set.";
  }
  if (done) post([done = std::move(done), error] { done(error); });
}

bool FakePeerConnection::setConfiguration(const Configuration& configuration) {
  if (closed || !acceptConfiguration) return false;
  configurationsSet.push_back(configuration);
  configuration_ = configuration;
  return true;
}

bool FakePeerConnection::setBitrates(const BitrateSettings& bitrates) {
  if (closed) return false;
  bitratesSet.push_back(bitrates);
  for (const auto& sender : senders) sender->setBitrates(bitrates);
  return true;
}

void FakePeerConnection::getStats(StatisticsCallback done) {
  if (closed) return;
  ++statsRequests;
  post([done = std::move(done), report = statistics] { done(report); });
}

void FakePeerConnection::close() {
  if (closed) return;
  closed = true;
  callbacks_ = {};
  for (const auto& channel : channels) channel->detach();
  connection_ = PeerConnectionState::closed;
  signaling_ = SignalingState::closed;
}

std::shared_ptr<FakeDataChannel> FakePeerConnection::channel(const std::string& label) const {
  for (const auto& channel : channels) {
    if (channel->label() == label) return channel;
  }
  return nullptr;
}

void FakePeerConnection::setSignalingState(SignalingState state) {
  signaling_ = state;
  post([this, state] {
    if (callbacks_.onSignalingChange) callbacks_.onSignalingChange(state);
  });
}

void FakePeerConnection::setConnectionState(PeerConnectionState state) {
  connection_ = state;
  for (const auto& sender : senders) sender->connected = state == PeerConnectionState::connected;
  post([this, state] {
    if (callbacks_.onConnectionChange) callbacks_.onConnectionChange(state);
  });
}

void FakePeerConnection::setIceConnectionState(IceConnectionState state) {
  ice_ = state;
  post([this, state] {
    if (callbacks_.onIceConnectionChange) callbacks_.onIceConnectionChange(state);
  });
}

void FakePeerConnection::emitIceCandidate(const IceCandidate& candidate) {
  post([this, candidate] {
    if (callbacks_.onIceCandidate) callbacks_.onIceCandidate(candidate);
  });
}

std::shared_ptr<FakeDataChannel> FakePeerConnection::openChannelFromPeer(const std::string& label,
                                                                         DataChannelInit init) {
  auto channel = std::make_shared<FakeDataChannel>(loop_, label, std::move(init));
  channel->setState(DataChannelState::open);
  channels.push_back(channel);
  post([this, channel] {
    if (callbacks_.onDataChannel) callbacks_.onDataChannel(channel);
  });
  return channel;
}

std::shared_ptr<FakeRemoteTrack> FakePeerConnection::addTrackFromPeer(const std::string& trackId,
                                                                      const std::string& codec) {
  auto track = std::make_shared<FakeRemoteTrack>(trackId, codec);
  post([this, track] {
    if (callbacks_.onVideoTrack) callbacks_.onVideoTrack(track);
  });
  return track;
}

void FakePeerConnection::link(const std::shared_ptr<FakePeerConnection>& a,
                              const std::shared_ptr<FakePeerConnection>& b) {
  a->linked_ = b;
  b->linked_ = a;
}

// Once both ends hold both descriptions, the linked pair connects: the
// offerer's channels open on the answerer and every channel opens.
void FakePeerConnection::maybeConnect() {
  auto other = linked_.lock();
  if (!other || closed || other->closed) return;
  if (!local_ || !remote_ || !other->local_ || !other->remote_) return;
  if (connection_ == PeerConnectionState::connected) return;
  FakePeerConnection& offerer = local_->type == SdpType::offer ? *this : *other;
  FakePeerConnection& answerer = &offerer == this ? *other : *this;
  for (const auto& channel : offerer.channels) {
    auto remote = answerer.channel(channel->label());
    if (!remote) remote = answerer.openChannelFromPeer(channel->label(), channel->init());
    channel->linkTo(remote);
    remote->linkTo(channel);
    if (channel->state() != DataChannelState::open) channel->setState(DataChannelState::open);
  }
  for (FakePeerConnection* end : {&offerer, &answerer}) {
    end->setIceConnectionState(IceConnectionState::connected);
    end->setConnectionState(PeerConnectionState::connected);
  }
}

// --- FakePeerConnectionFactory ---------------------------------------------------

std::shared_ptr<PeerConnection> FakePeerConnectionFactory::createPeerConnection(
    const Configuration& configuration) {
  if (std::exchange(failNextCreation, false)) return nullptr;
  auto connection = std::make_shared<FakePeerConnection>(loop_, configuration);
  connection->holdRemoteDescriptions = holdRemoteDescriptions;
  connections.push_back(connection);
  return connection;
}

}  // namespace hx::test
