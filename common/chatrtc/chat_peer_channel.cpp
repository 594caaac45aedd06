#include "common/chatrtc/chat_peer_channel.h"

#include "common/webrtc/remote_candidates.h"
#include "common/webrtc/webrtc_factory_config.h"
#include "core/media/desktop_udp_policy.h"
#include "core/protocol/chat_channel_wire.h"
#include "core/protocol/connection_fault.h"
#include "platform/runtime/cancel.h"

namespace hx {
namespace {

namespace Wire = ChatChannelWire;
using webrtc::DataChannelState;
using webrtc::IceConnectionState;
using webrtc::PeerConnectionState;

// Runs `fn` on the channel while it is still there and not closed: engine
// callbacks and completions must not keep a finished chat alive.
template <class F>
auto guarded(const std::shared_ptr<ChatPeerChannel>& self, F fn) {
  return [weak = std::weak_ptr<ChatPeerChannel>(self), fn = std::move(fn)](auto&&... args) {
    const auto strong = weak.lock();
    if (!strong || strong->isClosed()) return;
    fn(*strong, std::forward<decltype(args)>(args)...);
  };
}

}  // namespace

ChatPeerChannel::ChatPeerChannel(EventLoop& loop, const Uuid& connectionID, bool isInitiator)
    : loop_(loop), connectionID_(connectionID), isInitiator_(isInitiator) {}

ChatPeerChannel::~ChatPeerChannel() {
  if (channel_) {
    channel_->setCallbacks({});
    channel_->close();
  }
  if (peer_) {
    peer_->setCallbacks({});
    peer_->close();
  }
}

std::shared_ptr<ChatPeerChannel> ChatPeerChannel::make(
    EventLoop& loop, std::shared_ptr<webrtc::PeerConnectionFactory> factory,
    const Uuid& connectionID, bool isInitiator, std::span<const RelayICE> iceServers) {
  std::shared_ptr<ChatPeerChannel> channel(new ChatPeerChannel(loop, connectionID, isInitiator));
  if (factory) channel->build(*factory, iceServers);
  return channel;
}

void ChatPeerChannel::build(webrtc::PeerConnectionFactory& factory,
                            std::span<const RelayICE> iceServers) {
  webrtc::Configuration configuration;
  WebRTCFactoryConfig::makeConfiguration(configuration, iceServers, true);
  configuration.iceCandidatePoolSize = 1;
  peer_ = factory.createPeerConnection(configuration);
  if (!peer_) return;
  const auto self = shared_from_this();
  peer_->setCallbacks({
      .onConnectionChange = guarded(self,
                                    [](ChatPeerChannel& c, PeerConnectionState s) {
                                      c.healthChanged(s == PeerConnectionState::connected,
                                                      s == PeerConnectionState::disconnected,
                                                      s == PeerConnectionState::failed ||
                                                          s == PeerConnectionState::closed);
                                    }),
      .onIceConnectionChange = guarded(self,
                                       [](ChatPeerChannel& c, IceConnectionState s) {
                                         c.healthChanged(s == IceConnectionState::connected ||
                                                             s == IceConnectionState::completed,
                                                         s == IceConnectionState::disconnected,
                                                         s == IceConnectionState::failed ||
                                                             s == IceConnectionState::closed);
                                       }),
      .onIceCandidate = guarded(
          self,
          [](ChatPeerChannel& c, const webrtc::IceCandidate& candidate) {
            if (!DesktopUDPPolicy::allowsCandidate(candidate.sdp)) return;
            c.emit({.kind = "candidate",
                    .candidateSDP = DesktopUDPPolicy::prioritizingTailscaleCandidate(candidate.sdp),
                    .candidateMid = candidate.mid,
                    .candidateIndex = candidate.mlineIndex});
          }),
      .onDataChannel =
          guarded(self, [](ChatPeerChannel& c,
                           std::shared_ptr<webrtc::DataChannel> dc) { c.adopt(std::move(dc)); }),
  });
  if (isInitiator_) {
    channel_ = peer_->createDataChannel(std::string(Wire::channelLabel), {.ordered = true});
    if (channel_) wire(channel_);
  }
}

void ChatPeerChannel::wire(const std::shared_ptr<webrtc::DataChannel>& channel) {
  const auto self = shared_from_this();
  const webrtc::DataChannel* from = channel.get();
  channel->setCallbacks({
      .onStateChange = guarded(
          self, [from](ChatPeerChannel& c, DataChannelState s) { c.channelState(from, s); }),
      .onMessage = guarded(
          self, [from](ChatPeerChannel& c, ByteView data, bool) { c.received(from, data); }),
  });
}

void ChatPeerChannel::adopt(std::shared_ptr<webrtc::DataChannel> channel) {
  if (channel->label() != Wire::channelLabel) {
    channel->close();
    return;
  }
  if (channel_ && channel_ != channel) channel_->setCallbacks({});
  channel_ = std::move(channel);
  wire(channel_);
  if (channel_->state() == DataChannelState::open)
    channelState(channel_.get(), DataChannelState::open);
}

void ChatPeerChannel::channelState(const webrtc::DataChannel* from, DataChannelState state) {
  if (closed_ || from != channel_.get()) return;
  switch (state) {
    case DataChannelState::closing:
    case DataChannelState::closed:
      close(false, "Chat closed.");
      break;
    case DataChannelState::open:
      if (!openedOnce_) {
        openedOnce_ = true;
        if (onOpen) onOpen();
      }
      break;
    case DataChannelState::connecting:
      break;
  }
}

void ChatPeerChannel::received(const webrtc::DataChannel* from, ByteView data) {
  if (closed_ || from != channel_.get()) return;
  std::optional<Bytes> message;
  try {
    message = assembler_.ingest(Bytes(data.begin(), data.end()));
  } catch (const ConnectionFault&) {
    close(true, "Chat data error.");
    return;
  }
  if (message && onMessage) onMessage(std::move(*message));
}

void ChatPeerChannel::healthChanged(bool connected, bool disconnected, bool failed) {
  if (closed_) return;
  if (connected) {
    disconnectGrace_.reset();
  } else if (disconnected) {
    if (disconnectGrace_) return;
    const auto self = shared_from_this();
    disconnectGrace_ = loop_.runAfter(disconnectGrace, guarded(self, [](ChatPeerChannel& c) {
                                        if (c.isLive()) return;
                                        c.disconnectGrace_.reset();
                                        c.close(false, "Reconnecting…");
                                      }));
  } else if (failed) {
    disconnectGrace_.reset();
    close(false, "Chat disconnected.");
  }
}

void ChatPeerChannel::emit(ChatChannelSignal signal) {
  signal.connectionID = connectionID_;
  if (onSignal) onSignal(signal);
}

void ChatPeerChannel::sendDescription(const webrtc::SessionDescription& description,
                                      const char* kind) {
  emit({.kind = kind, .sdp = DesktopUDPPolicy::filteringSDP(description.sdp)});
}

void ChatPeerChannel::startOffer() {
  if (!isInitiator_ || !peer_ || closed_) return;
  const auto self = shared_from_this();
  peer_->createOffer({}, guarded(self, [](ChatPeerChannel& c, webrtc::DescriptionResult offer) {
                       if (!c.peer_) return;
                       if (offer.error || !offer.description) {
                         c.close(false, "Couldn't start chat.");
                         return;
                       }
                       const webrtc::SessionDescription description = *offer.description;
                       c.peer_->setLocalDescription(
                           description, guarded(c.shared_from_this(),
                                                [description](ChatPeerChannel& c2,
                                                              std::optional<std::string> error) {
                                                  if (error) {
                                                    c2.close(false, "Couldn't set up chat.");
                                                    return;
                                                  }
                                                  c2.sendDescription(description, "offer");
                                                }));
                     }));
}

void ChatPeerChannel::applyRemote(webrtc::SdpType type, const std::string& sdp) {
  const auto self = shared_from_this();
  const webrtc::SessionDescription description{type, DesktopUDPPolicy::filteringSDP(sdp)};
  if (type == webrtc::SdpType::answer) {
    peer_->setRemoteDescription(
        description, guarded(self, [](ChatPeerChannel& c, std::optional<std::string> error) {
          if (error) {
            c.close(false, "Chat was declined.");
            return;
          }
          c.addPendingCandidates();
        }));
    return;
  }
  // Failures while answering end the attempt quietly: the owner's own
  // time-outs decide what happens to the chat.
  peer_->setRemoteDescription(
      description, guarded(self, [](ChatPeerChannel& c, std::optional<std::string> error) {
        if (error || !c.peer_) return;
        c.addPendingCandidates();
        c.peer_->createAnswer(guarded(
            c.shared_from_this(), [](ChatPeerChannel& c2, webrtc::DescriptionResult answer) {
              if (answer.error || !answer.description || !c2.peer_) return;
              const webrtc::SessionDescription local = *answer.description;
              c2.peer_->setLocalDescription(
                  local, guarded(c2.shared_from_this(),
                                 [local](ChatPeerChannel& c3, std::optional<std::string> e) {
                                   if (!e) c3.sendDescription(local, "answer");
                                 }));
            }));
      }));
}

void ChatPeerChannel::handleSignal(const ChatChannelSignal& signal) {
  if (closed_ || signal.connectionID != connectionID_ || !peer_) return;
  if (signal.kind == "offer" || signal.kind == "answer") {
    const bool isOffer = signal.kind == "offer";
    if (isOffer == isInitiator_) return;
    if (!signal.sdp || signal.sdp->size() > maxSignalSDPBytes) return;
    applyRemote(isOffer ? webrtc::SdpType::offer : webrtc::SdpType::answer, *signal.sdp);
  } else if (signal.kind == "candidate") {
    applyOrQueueRemoteCandidate(*peer_, pendingCandidates_,
                                {.textBytes = maxCandidateBytes,
                                 .text = RemoteCandidateLimits::Text::atMost,
                                 .pending = maxPendingCandidates},
                                signal.candidateSDP, signal.candidateMid, signal.candidateIndex);
  } else if (signal.kind == "close") {
    close(false, "Chat closed.");
  }
}

void ChatPeerChannel::addPendingCandidates() {
  auto candidates = std::exchange(pendingCandidates_, {});
  if (!peer_) return;
  for (const auto& candidate : candidates) {
    peer_->addIceCandidate(candidate, [](std::optional<std::string>) {});
  }
}

bool ChatPeerChannel::send(ByteView message) {
  if (closed_ || !channel_) return false;
  if (message.size() <= Wire::chunkSize) {
    // One whole-message frame, the common case: its identifier is never
    // written, so none is drawn, and the data channel's own refusal when it
    // is not open is the only check of its state.
    Bytes frame;
    frame.reserve(1 + message.size());
    frame.push_back(Wire::wholeMessageFrame);
    frame.insert(frame.end(), message.begin(), message.end());
    return channel_->send(frame, true);
  }
  if (channel_->state() != DataChannelState::open) return false;
  std::vector<Bytes> frames;
  try {
    frames = Wire::encodeFrames(message, Uuid::random());
  } catch (const ConnectionFault&) {
    return false;
  }
  // The data channel refuses a send once it is no longer open; asking its
  // state again before each frame is a property read in the engine per frame.
  for (const Bytes& frame : frames) {
    if (!channel_->send(frame, true)) return false;
  }
  return true;
}

Task<bool> ChatPeerChannel::waitForBufferSpace(Seconds timeout) {
  // Keeps the channel alive across the sleeps; close() still ends the wait.
  const auto self = shared_from_this();
  // The continuous clock: a wall clock stepped back would stretch the wait.
  const MonotonicTime deadline = loop_.now() + std::chrono::round<MonotonicTime::duration>(timeout);
  try {
    while (!closed_ && channel_ && channel_->state() == DataChannelState::open &&
           channel_->bufferedAmount() > Wire::maxBufferedBytes) {
      if (loop_.now() >= deadline) co_return false;
      co_await sleepFor(loop_, bufferPollInterval);
    }
  } catch (const Cancelled&) {
    co_return false;
  }
  if (closed_ || !channel_) co_return false;
  co_return channel_->state() == DataChannelState::open;
}

void ChatPeerChannel::close(bool signalPeer, std::optional<std::string> reason) {
  if (closed_) return;
  closed_ = true;
  disconnectGrace_.reset();
  if (signalPeer && onSignal) onSignal({.connectionID = connectionID_, .kind = "close"});
  pendingCandidates_.clear();
  assembler_.reset();
  if (auto channel = std::exchange(channel_, nullptr)) {
    channel->setCallbacks({});
    channel->close();
  }
  if (auto peer = std::exchange(peer_, nullptr)) {
    peer->setCallbacks({});
    peer->close();
  }
  auto closed = std::exchange(onClosed, nullptr);
  onSignal = nullptr;
  onOpen = nullptr;
  onMessage = nullptr;
  if (closed) closed(std::move(reason));
}

bool ChatPeerChannel::isOpen() const {
  return !closed_ && channel_ && channel_->state() == DataChannelState::open;
}

bool ChatPeerChannel::isLive() const {
  if (!isOpen() || !peer_) return false;
  const auto pc = peer_->connectionState();
  const auto ice = peer_->iceConnectionState();
  // The GStreamer engine leaves its aggregate ICE state at new on a working
  // connection; a connected peer connection already says ICE is through.
  const bool iceNew = ice == IceConnectionState::new_ && pc == PeerConnectionState::connected;
  return (pc == PeerConnectionState::connecting || pc == PeerConnectionState::connected) &&
         (ice == IceConnectionState::checking || ice == IceConnectionState::connected ||
          ice == IceConnectionState::completed || iceNew);
}

}  // namespace hx
