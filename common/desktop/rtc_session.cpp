#include "common/desktop/rtc_session.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/video/desktop_h264_encoder.h"
#include "common/video/desktop_native_video_encoder.h"
#include "common/webrtc/remote_candidates.h"
#include "common/webrtc/webrtc_factory_config.h"
#include "core/codec/json_codec.h"
#include "core/codec/uuid.h"
#include "core/media/desktop_direct_media_policy.h"
#include "core/media/desktop_udp_policy.h"
#include "core/media/input_packet_coalescing.h"
#include "core/protocol/desktop_transport_mode.h"
#include "core/protocol/protocol_limits.h"

namespace hx {
namespace {

using webrtc::DataChannelState;
using webrtc::PeerConnectionState;

constexpr std::string_view kReconnecting = "Reconnecting\u2026";
constexpr std::string_view kPasteCancelled = "Paste cancelled.";
constexpr std::string_view kMediaError = "Media error.";

constexpr Seconds kScrollHold{0.008};
constexpr Seconds kTextPasteTimeout{15};
constexpr Seconds kFilePasteTimeout{120};
constexpr Seconds kRefreshInterval{0.5};
constexpr Seconds kInitialIceWait{12};
constexpr Seconds kDisconnectedWait{0.75};
constexpr Seconds kGrace{6};

bool isScrollChange(const SessionMessage& message) {
  const auto* input = message.get<SessionMessage::Input>();
  if (input == nullptr) return false;
  const auto* scroll = input->packet.event.get<InputEvent::Scroll>();
  return scroll != nullptr && scroll->phase == 2;
}

std::optional<std::string> encode(const SessionMessage& message) {
  try {
    return message.dataChannelText();
  } catch (const std::exception&) {
    // Too large for a data channel, or not encodable: never sent.
    return std::nullopt;
  }
}

}  // namespace

template <class F>
auto RTCSession::guarded(F fn) {
  return [weak = weak_from_this(), fn = std::move(fn)](auto&&... args) mutable {
    auto self = weak.lock();
    if (self && !self->closed_) fn(*self, std::forward<decltype(args)>(args)...);
  };
}

std::shared_ptr<RTCSession> RTCSession::create(EventLoop& loop, Options options,
                                               Dependencies dependencies) {
  std::shared_ptr<RTCSession> session(
      new RTCSession(loop, std::move(options), std::move(dependencies)));
  session->start();
  return session;
}

RTCSession::RTCSession(EventLoop& loop, Options options, Dependencies dependencies)
    : loop_(loop),
      options_(std::move(options)),
      instanceID_(Uuid::random().toString()),
      factory_(std::move(dependencies.factory)),
      codecControl_(std::move(dependencies.codecControl)),
      videoQueue_(dependencies.videoQueue) {
  if (!codecControl_) {
    const char* refinement = std::getenv("HX_HEVC_REFINEMENT");
    codecControl_ = DesktopCodecFailureRelay::create(
        loop, refinement != nullptr && std::string_view(refinement) == "1");
  }
  if (!dependencies.encoders.createH264) {
    // The host's H.264 encoder, which also makes a key frame for the
    // device's refresh requests to this session's codec control.
    dependencies.encoders.createH264 = [control = codecControl_](const webrtc::VideoCodec& codec) {
      return std::make_unique<DesktopH264Encoder>(codec, control);
    };
  }
  if (dependencies.encoders.native.empty() && !dependencies.encoders.createNative) {
    // The engine's own codecs (VP9 profile 0), encoded by the host.
    dependencies.encoders.native = webrtc::nativeVideoCodecs();
    dependencies.encoders.createNative =
        [control = codecControl_](
            const webrtc::VideoCodec& codec) -> std::unique_ptr<DesktopVideoEncoder> {
      if (!DesktopNativeVideoEncoder::codecFor(codec)) return nullptr;
      return std::make_unique<DesktopNativeVideoEncoder>(codec, control);
    };
  }
  encoderFactory_ = std::make_shared<DesktopVideoEncoderFactory>(
      options_.preferredCodec, codecControl_, std::move(dependencies.encoders));
}

RTCSession::~RTCSession() {
  if (closed_) return;
  stopVideo();
  if (peer_) peer_->close();
}

void RTCSession::start() {
  if (!factory_) factory_ = WebRTCFactoryConfig::makeFactory(loop_);
  codecControl_->setCallback(guarded([](RTCSession& self) {
    if (self.codecFailed_) return;
    self.codecFailed_ = true;
    if (self.onCodecFailure) self.onCodecFailure();
  }));
  webrtc::Configuration configuration;
  WebRTCFactoryConfig::makeConfiguration(configuration, options_.iceServers, true);
  configuration.iceCandidatePoolSize = 1;
  peer_ = factory_->createPeerConnection(configuration);
  if (!peer_) return;

  webrtc::PeerConnectionCallbacks callbacks;
  callbacks.onSignalingChange = guarded([](RTCSession& self, webrtc::SignalingState state) {
    if (state == webrtc::SignalingState::stable && self.pendingRestart_ &&
        self.signalingAvailable_) {
      self.makeOffer(true);
    }
  });
  callbacks.onConnectionChange = guarded(
      [](RTCSession& self, PeerConnectionState state) { self.connectionStateChanged(state); });
  callbacks.onIceCandidate = guarded([](RTCSession& self, const webrtc::IceCandidate& candidate) {
    self.localCandidate(candidate);
  });
  callbacks.onDataChannel =
      guarded([](RTCSession& self, std::shared_ptr<webrtc::DataChannel> channel) {
        self.adoptChannel(std::move(channel));
      });
  callbacks.onVideoTrack =
      guarded([](RTCSession& self, std::shared_ptr<webrtc::RemoteVideoTrack> track) {
        self.deliveryMeter_.attach(*track);
        self.remoteTracks_.push_back(track);
        if (self.onVideo) self.onVideo(track);
      });
  peer_->setCallbacks(std::move(callbacks));
  if (!options_.isHost) return;

  peer_->setBitrates(
      {.minBitrateBps = kLowestBitrate, .startBitrateBps = 1000000, .maxBitrateBps = std::nullopt});
  videoSender_ =
      peer_->addEncodedVideoTrack({"desktop", {"desktop"}, encoderFactory_->supportedCodecs()});
  if (videoSender_ && videoQueue_) {
    sendStream_ = DesktopVideoSendStream::create(videoSender_, encoderFactory_);
    videoFeed_ = DesktopVideoFeed::create(
        *videoQueue_, codecControl_,
        [stream = sendStream_](std::shared_ptr<const DesktopCapturePixelBuffer> frame,
                               std::int64_t timestampNs) {
          stream->sendFrame(std::move(frame), timestampNs);
        });
  }
  reliable_ = peer_->createDataChannel("control-v1", {});
  pointer_ = peer_->createDataChannel(options_.interactiveV2 ? "pointer-v2" : "pointer-v1",
                                      {.ordered = false, .maxRetransmits = 0});
  if (options_.interactiveV2) bulk_ = peer_->createDataChannel("bulk-v2", {});
  for (const auto& channel : {reliable_, pointer_, bulk_}) {
    if (channel) wireChannel(channel);
  }
}

void RTCSession::setInputCallback(std::function<void(const InputPacket&)> callback) {
  std::lock_guard guard(inputLock_);
  inputCallback_ = std::move(callback);
}

void RTCSession::feedVideo(std::shared_ptr<const PixelBuffer> picture, std::int64_t timestampNs,
                           std::optional<DesktopCaptureMetadata> metadata) {
  if (videoFeed_) videoFeed_->feedVideo(std::move(picture), timestampNs, std::move(metadata));
}

void RTCSession::stopVideo() {
  if (videoFeed_) videoFeed_->close();
  // The encoder is released on its own queue, after any frame it is busy with.
  if (sendStream_) videoQueue_->post([stream = std::move(sendStream_)] { stream->close(); });
  sendStream_.reset();
}

// --- channels -----------------------------------------------------------------

void RTCSession::wireChannel(const std::shared_ptr<webrtc::DataChannel>& channel) {
  webrtc::DataChannelCallbacks callbacks;
  callbacks.onStateChange =
      guarded([](RTCSession& self, DataChannelState state) { self.channelStateChanged(state); });
  callbacks.onBufferedAmountChange = guarded([](RTCSession& self) { self.flushReliable(); });
  // Decoded and filtered on the receiving thread, so input can skip the loop.
  callbacks.onMessage = [weak = weak_from_this(), label = channel->label()](ByteView data, bool) {
    if (auto self = weak.lock()) self->receive(label, data);
  };
  channel->setCallbacks(std::move(callbacks), webrtc::MessageDelivery::receivingThread);
}

void RTCSession::adoptChannel(std::shared_ptr<webrtc::DataChannel> channel) {
  const std::string& label = channel->label();
  const std::string pointerLabel = options_.interactiveV2 ? "pointer-v2" : "pointer-v1";
  if (label == "control-v1") {
    reliable_ = channel;
  } else if (label == pointerLabel) {
    pointer_ = channel;
  } else if (label == "bulk-v2" && options_.interactiveV2) {
    bulk_ = channel;
  } else {
    channel->close();
    return;
  }
  wireChannel(channel);
  channelStateChanged(channel->state());
}

bool RTCSession::isOpen(const std::shared_ptr<webrtc::DataChannel>& channel) const {
  return channel && channel->state() == DataChannelState::open;
}

void RTCSession::channelStateChanged(DataChannelState state) {
  if (state == DataChannelState::closed) {
    if (onControlClosed) {
      onControlClosed();
    } else if (onError) {
      onError(std::string(kReconnecting));
    }
    return;
  }
  flushReliable();
  if (isOpen(reliable_) && isOpen(pointer_) && (!options_.interactiveV2 || isOpen(bulk_)) &&
      onChannelsReady) {
    onChannelsReady();
  }
}

// --- inbound ------------------------------------------------------------------

void RTCSession::receive(const std::string& label, ByteView data) {
  if (closed_ || data.size() > static_cast<std::size_t>(ProtocolLimits::dataChannelBytes)) return;
  std::optional<SessionMessage> message;
  try {
    message = SessionMessage::fromDataChannel(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  } catch (const std::exception&) {
    return;
  }
  if (label == "pointer-v1" || label == "pointer-v2") {
    const auto* input = message->get<SessionMessage::Input>();
    const bool move = input != nullptr && input->packet.event.get<InputEvent::Move>() != nullptr;
    const bool cursor = message->get<SessionMessage::CursorPosition>() != nullptr &&
                        options_.interactiveV2 && !options_.isHost;
    if (!move && !cursor) return;
  } else if (label == "bulk-v2") {
    const bool allowed =
        message->get<SessionMessage::Terminal>() || message->get<SessionMessage::Cursor>() ||
        message->get<SessionMessage::Clipboard>() || message->get<SessionMessage::FileStream>() ||
        message->get<SessionMessage::Statistics>();
    if (!allowed) return;
  }
  if (const auto* input = message->get<SessionMessage::Input>()) {
    std::function<void(const InputPacket&)> callback;
    {
      std::lock_guard guard(inputLock_);
      callback = inputCallback_;
    }
    if (callback) {
      callback(input->packet);
      noteFastInput(input->packet);
      return;
    }
  }
  loop_.post(guarded(
      [message = std::move(*message), label](RTCSession& self) { self.dispatch(message, label); }));
}

// Input on the fast path never passes the loop, yet the owner keeps its
// lease, last-input time and input count from it: the packets are counted
// here and reported in one post per burst.
void RTCSession::noteFastInput(const InputPacket& packet) {
  fastInputPackets_.fetch_add(1);
  if (packet.event.get<InputEvent::Move>() == nullptr) fastInputBeyondMoves_ = true;
  if (fastInputPosted_.exchange(true)) return;
  loop_.post(guarded([](RTCSession& self) {
    self.fastInputPosted_ = false;
    const InputActivity activity{self.fastInputPackets_.exchange(0),
                                 self.fastInputBeyondMoves_.exchange(false)};
    if (activity.packets > 0 && self.onInputActivity) self.onInputActivity(activity);
  }));
}

void RTCSession::dispatch(const SessionMessage& message, const std::string& label) {
  if (const auto* acknowledged = message.get<SessionMessage::ClipboardAcknowledged>()) {
    acknowledgeClipboard(acknowledged->id);
    return;
  }
  if (const auto* position = message.get<SessionMessage::CursorPosition>()) {
    if (onMessage) onMessage(SessionMessage::Cursor{position->state});
    return;
  }
  if (message.get<SessionMessage::RequestVideoRefresh>() != nullptr) {
    if (!options_.isHost || label != "control-v1") return;
    const MonotonicTime now = loop_.now();
    if (lastRefreshRequest_ && now - *lastRefreshRequest_ < kRefreshInterval) return;
    lastRefreshRequest_ = now;
    codecControl_->requestRefresh();
    if (onVideoRefresh) onVideoRefresh();
    return;
  }
  if (onMessage) onMessage(message);
}

void RTCSession::requestVideoRefresh() {
  codecControl_->requestReset();
  send(SessionMessage::RequestVideoRefresh{});
}

// --- outbound -----------------------------------------------------------------

bool RTCSession::sendEncoded(webrtc::DataChannel& channel, const std::string& encoded) {
  return channel.send(bytesOf(encoded), true);
}

void RTCSession::send(const SessionMessage& message, bool pointer) {
  if (closed_) return;
  const bool scroll = isScrollChange(message);
  if (scroll && !flushingScroll_) {
    const auto& packet = message.get<SessionMessage::Input>()->packet;
    bool hold = true;
    if (!pendingScroll_) {
      hold = reliable_ && reliable_->bufferedAmount() > 0;
    } else if (auto merged = coalescing(*pendingScroll_, packet)) {
      pendingScroll_ = std::move(*merged);
      return;
    } else {
      flushPendingScroll();
    }
    if (hold) {
      pendingScroll_ = packet;
      scrollFlush_ =
          loop_.runAfter(kScrollHold, guarded([](RTCSession& self) { self.flushPendingScroll(); }));
      return;
    }
  } else if (message.get<SessionMessage::Input>() != nullptr && !flushingScroll_) {
    flushPendingScroll();
  }

  if (clipboardBarrier_ && !pointer && message.get<SessionMessage::Input>() != nullptr) {
    if (blockedInput_.size() < kMaxQueuedMessages) {
      blockedInput_.push_back(message);
    } else if (onError) {
      onError(std::string(kReconnecting));
    }
    return;
  }

  if (options_.interactiveV2) {
    if (const auto* cursor = message.get<SessionMessage::Cursor>()) {
      if (cursor->state.imagePNG) {
        if (auto encoded = encode(message)) enqueueBulk(std::move(*encoded));
      }
      CursorState position = cursor->state;
      position.imagePNG.reset();
      send(SessionMessage::CursorPosition{position}, true);
      flushReliable();
      return;
    }
  }

  if (pointer) {
    if (pointerBusy()) return;
    if (auto encoded = encode(message)) sendEncoded(*pointer_, *encoded);
    return;
  }

  auto encoded = encode(message);
  if (!encoded) return;
  if (message.get<SessionMessage::Statistics>() != nullptr) {
    pendingStatistics_ = std::move(*encoded);
    flushReliable();
    return;
  }
  if (message.get<SessionMessage::Cursor>() != nullptr) {
    pendingCursor_ = std::move(*encoded);
    flushReliable();
    return;
  }
  const bool bulkKind = message.get<SessionMessage::Terminal>() ||
                        message.get<SessionMessage::Clipboard>() ||
                        message.get<SessionMessage::FileStream>();
  if (bulkKind && options_.interactiveV2) {
    enqueueBulk(std::move(*encoded));
    flushReliable();
    return;
  }
  const bool disposable =
      message.get<SessionMessage::Status>() || message.get<SessionMessage::Heartbeat>();
  if (disposable && !isOpen(reliable_)) return;
  if (outgoing_.size() >= kMaxQueuedMessages) {
    if (onError) onError(std::string(kReconnecting));
    return;
  }
  outgoing_.push_back(std::move(*encoded));
  flushReliable();
}

void RTCSession::flushReliable() {
  if (isOpen(reliable_)) {
    if (pendingCursor_ && reliable_->bufferedAmount() <= kReliableBufferLimit &&
        sendEncoded(*reliable_, *pendingCursor_)) {
      pendingCursor_.reset();
    }
    while (!outgoing_.empty()) {
      if (reliable_->bufferedAmount() > kReliableBufferLimit) break;
      if (!sendEncoded(*reliable_, outgoing_.front())) break;
      outgoing_.pop_front();
    }
    if (!options_.interactiveV2 && outgoing_.empty() && pendingStatistics_ &&
        reliable_->bufferedAmount() <= kStatisticsBufferLimit &&
        sendEncoded(*reliable_, *pendingStatistics_)) {
      pendingStatistics_.reset();
    }
  }
  flushBulk();
}

void RTCSession::flushBulk() {
  if (!outgoing_.empty() || !isOpen(bulk_)) return;
  while (!bulkOutgoing_.empty()) {
    if (bulk_->bufferedAmount() > kReliableBufferLimit) return;
    if (!sendEncoded(*bulk_, bulkOutgoing_.front())) return;
    bulkBytes_ -= bulkOutgoing_.front().size();
    bulkOutgoing_.pop_front();
  }
  if (pendingStatistics_ && bulk_->bufferedAmount() <= kStatisticsBufferLimit &&
      sendEncoded(*bulk_, *pendingStatistics_)) {
    pendingStatistics_.reset();
  }
}

void RTCSession::enqueueBulk(std::string encoded) {
  if (bulkBytes_ + encoded.size() <= kMaxBulkBytes && bulkOutgoing_.size() < kMaxBulkMessages) {
    bulkBytes_ += encoded.size();
    bulkOutgoing_.push_back(std::move(encoded));
  } else if (onError) {
    onError(std::string(kReconnecting));
  }
}

void RTCSession::flushPendingScroll() {
  scrollFlush_.cancel();
  if (!pendingScroll_) return;
  InputPacket packet = std::move(*pendingScroll_);
  pendingScroll_.reset();
  flushingScroll_ = true;
  send(SessionMessage::Input{std::move(packet)});
  flushingScroll_ = false;
}

void RTCSession::sendClipboard(const std::vector<ClipboardChunk>& chunks,
                               std::function<void()> completion) {
  if (chunks.empty()) return;
  if (options_.interactiveV2) {
    if (clipboardBarrier_) {
      if (onError) onError(std::string(kPasteCancelled));
      return;
    }
    const Uuid id = chunks.front().id;
    clipboardBarrier_ = id;
    clipboardCompletion_ = std::move(completion);
    const Seconds timeout =
        chunks.front().files.value_or(false) ? kFilePasteTimeout : kTextPasteTimeout;
    barrierTimeout_ = loop_.runAfter(timeout, guarded([id](RTCSession& self) {
                                       if (self.clipboardBarrier_ != id) return;
                                       self.clipboardBarrier_.reset();
                                       self.clipboardCompletion_ = nullptr;
                                       self.blockedInput_.clear();
                                       if (self.onError) self.onError(std::string(kPasteCancelled));
                                     }));
  }
  for (const ClipboardChunk& chunk : chunks) send(SessionMessage::Clipboard{chunk});
  if (!options_.interactiveV2 && completion) completion();
}

void RTCSession::acknowledgeClipboard(const Uuid& id) {
  if (clipboardBarrier_ != id) return;
  barrierTimeout_.cancel();
  clipboardBarrier_.reset();
  auto completion = std::move(clipboardCompletion_);
  clipboardCompletion_ = nullptr;
  auto held = std::move(blockedInput_);
  blockedInput_.clear();
  for (const SessionMessage& message : held) send(message);
  if (completion) completion();
}

bool RTCSession::pointerBusy() const {
  return !isOpen(pointer_) || pointer_->bufferedAmount() > kPointerBufferLimit;
}

void RTCSession::resetInput(const InputPacket& packet) {
  scrollFlush_.cancel();
  pendingScroll_.reset();
  barrierTimeout_.cancel();
  clipboardBarrier_.reset();
  clipboardCompletion_ = nullptr;
  blockedInput_.clear();
  std::erase_if(outgoing_, [](const std::string& encoded) {
    try {
      return SessionMessage::fromDataChannel(encoded).get<SessionMessage::Input>() != nullptr;
    } catch (const std::exception&) {
      return false;
    }
  });
  send(SessionMessage::Input{packet});
}

// --- negotiation and ICE ---------------------------------------------------------

void RTCSession::setSignalingAvailable(bool available) {
  signalingAvailable_ = available;
  if (available && pendingRestart_) makeOffer(true);
}

void RTCSession::makeOffer(bool restart) {
  if (closed_ || !options_.isHost || !peer_) return;
  recoveryLog_.info("offerRequested instance=" + instanceID_ + " restart=" + (restart ? "1" : "0") +
                    " uptime=" + std::to_string(uptimeSeconds(loop_.now())));
  if (restart) pendingRestart_ = true;
  if (!signalingAvailable_ || makingOffer_) return;
  if (peer_->signalingState() != webrtc::SignalingState::stable) return;
  const bool iceRestart = std::exchange(pendingRestart_, false);
  makingOffer_ = true;
  if (iceRestart) peer_->restartIce();
  peer_->createOffer(
      {.iceRestart = iceRestart}, guarded([](RTCSession& self, webrtc::DescriptionResult result) {
        if (result.error || !result.description) {
          self.makingOffer_ = false;
          if (result.error) self.reportError(*result.error);
          return;
        }
        const webrtc::SessionDescription offer = *result.description;
        self.peer_->setLocalDescription(
            offer, self.guarded([offer](RTCSession& self, std::optional<std::string> error) {
              self.makingOffer_ = false;
              if (error) {
                self.reportError(*error);
                return;
              }
              if (self.onSignal) self.onSignal(SignalMessage::Sdp{"offer", offer.sdp});
            }));
      }));
}

void RTCSession::setRemoteDescription(const std::string& type, const std::string& sdp) {
  const int revision = ++remoteSDPRevision_;
  const auto sdpType = webrtc::sdpTypeFrom(type);
  if (!sdpType || sdp.size() >= kMaxRemoteSdpBytes) {
    if (onError) onError(std::string(kMediaError));
    return;
  }
  if (!peer_) return;
  const webrtc::SessionDescription description{*sdpType, DesktopUDPPolicy::filteringSDP(sdp)};
  const bool offer = *sdpType == webrtc::SdpType::offer;
  peer_->setRemoteDescription(
      description, guarded([revision, offer](RTCSession& self, std::optional<std::string> error) {
        if (self.remoteSDPRevision_ != revision) return;
        if (error) {
          self.reportError(*error);
          return;
        }
        auto pending = std::move(self.pendingICE_);
        self.pendingICE_.clear();
        for (const auto& candidate : pending) {
          if (DesktopUDPPolicy::allowsCandidate(candidate.sdp))
            self.peer_->addIceCandidate(candidate, nullptr);
        }
        if (!offer) return;
        self.peer_->createAnswer(self.guarded([](RTCSession& self,
                                                 webrtc::DescriptionResult result) {
          if (result.error || !result.description) {
            if (result.error) self.reportError(*result.error);
            return;
          }
          const webrtc::SessionDescription answer = *result.description;
          self.peer_->setLocalDescription(
              answer, self.guarded([answer](RTCSession& self, std::optional<std::string> error) {
                if (error) {
                  self.reportError(*error);
                  return;
                }
                if (self.onSignal) self.onSignal(SignalMessage::Sdp{"answer", answer.sdp});
              }));
        }));
      }));
}

void RTCSession::addRemoteCandidate(const std::string& sdp, const std::optional<std::string>& mid,
                                    std::int32_t index) {
  if (!peer_) return;
  applyOrQueueRemoteCandidate(*peer_, pendingICE_,
                              {.textBytes = kMaxCandidateBytes,
                               .text = RemoteCandidateLimits::Text::shorterThan,
                               .pending = kMaxPendingCandidates},
                              sdp, mid, index);
}

void RTCSession::localCandidate(const webrtc::IceCandidate& candidate) {
  if (!DesktopUDPPolicy::allowsCandidate(candidate.sdp) || !onSignal) return;
  onSignal(SignalMessage::Ice{DesktopUDPPolicy::prioritizingTailscaleCandidate(candidate.sdp),
                              candidate.mid, candidate.mlineIndex});
}

bool RTCSession::applyICEServers(const std::vector<RelayICE>& entries) {
  if (closed_ || !peer_) return false;
  webrtc::Configuration configuration = peer_->configuration();
  configuration.iceServers.clear();
  for (const RelayICE& entry : iceServers(DesktopTransportMode::direct, entries)) {
    configuration.iceServers.push_back(
        {entry.urls, entry.username, entry.credential, entry.tlsHostname});
  }
  configuration.iceTransportPolicy = webrtc::IceTransportPolicy::all;
  configuration.tcpCandidatePolicy = webrtc::TcpCandidatePolicy::disabled;
  return peer_->setConfiguration(configuration);
}

void RTCSession::reportError(const std::string& text) {
  if (onError) onError(text);
}

void RTCSession::connectionStateChanged(PeerConnectionState state) {
  if (state == PeerConnectionState::connected || state == PeerConnectionState::closed) {
    cancelRecovery();
    if (onState) onState(state);
    return;
  }
  if ((state == PeerConnectionState::disconnected || state == PeerConnectionState::failed) &&
      waitingForInitialICE_) {
    cancelRecovery();
  }
  if (onState)
    onState(state == PeerConnectionState::failed ? PeerConnectionState::disconnected : state);
  const bool recoverable = state == PeerConnectionState::connecting ||
                           state == PeerConnectionState::disconnected ||
                           state == PeerConnectionState::failed;
  if (options_.isHost && recoverable && !recovery_) startRecovery(state);
}

// waiting-first -> restarting -> waiting-second -> done, on two timers.
void RTCSession::startRecovery(PeerConnectionState state) {
  waitingForInitialICE_ = state == PeerConnectionState::connecting;
  recovery_ = std::make_unique<Recovery>();
  recovery_->initial = waitingForInitialICE_;
  const Seconds first = recovery_->initial                     ? kInitialIceWait
                        : state == PeerConnectionState::failed ? Seconds(0)
                                                               : kDisconnectedWait;
  recovery_->timer = loop_.runAfter(
      first, guarded([](RTCSession& self) {
        if (!self.recovery_) return;
        self.waitingForInitialICE_ = false;
        self.makeOffer(true);
        if (self.closed_ || !self.recovery_) return;
        const Seconds second = self.recovery_->initial ? kInitialIceWait : kGrace;
        self.recovery_->timer = self.loop_.runAfter(second, self.guarded([](RTCSession& self) {
          if (!self.recovery_) return;
          self.recovery_.reset();
          if (self.signalingAvailable_ && self.onState) self.onState(PeerConnectionState::failed);
        }));
      }));
}

void RTCSession::cancelRecovery() { recovery_.reset(); }

// --- video sender and statistics ---------------------------------------------

void RTCSession::setVideoQuality(Quality quality, std::optional<VideoFrameRate> frameRate,
                                 VideoCompression compression, DesktopExperienceMode experience) {
  qualitySettings_ = QualitySettings{quality, frameRate, compression, experience};
  // Without a bandwidth estimate the encoder aims at the quality's own rate,
  // within the sender's bounds.
  if (sendStream_) sendStream_->setPreferredBitrate(bitrate(quality, frameRate, compression));
  const auto policy = DesktopDirectMediaPolicy::current(false, experience, quality, frameRate);
  if (!policy.minBitrateBps) {
    rateHold_.reset();
    appliedFloor_.reset();
  } else if (!rateHold_ || rateHold_->design() != *policy.minBitrateBps) {
    rateHold_ = DesktopDirectRateHold(*policy.minBitrateBps);
    appliedFloor_ = kLowestBitrate;
  }
  applySenderParameters(policy.holdResolution, policy.minBitrateBps, quality, frameRate,
                        compression, experience);
}

void RTCSession::applySenderParameters(bool holdResolution, std::optional<std::int64_t> minimum,
                                       Quality quality, std::optional<VideoFrameRate> frameRate,
                                       VideoCompression compression,
                                       DesktopExperienceMode experience) {
  if (!peer_) return;
  if (appliedFloor_) minimum = appliedFloor_;
  const auto toInt = [](std::int64_t v) {
    return static_cast<int>(std::min<std::int64_t>(v, std::numeric_limits<int>::max()));
  };
  double maxFramerate = fps(quality);
  if (frameRate) {
    maxFramerate = *frameRate == VideoFrameRate::low        ? 15
                   : *frameRate == VideoFrameRate::standard ? 30
                                                            : 60;
  }
  for (const auto& sender : peer_->videoSenders()) {
    webrtc::RtpParameters parameters = sender->parameters();
    parameters.degradationPreference = holdResolution
                                           ? webrtc::DegradationPreference::disabled
                                           : webrtc::DegradationPreference::maintainFramerate;
    for (auto& encoding : parameters.encodings) {
      encoding.maxBitrateBps = experience == DesktopExperienceMode::economy
                                   ? std::optional(toInt(bitrate(quality, frameRate, compression)))
                                   : std::nullopt;
      encoding.minBitrateBps = minimum ? std::optional(toInt(*minimum)) : std::nullopt;
      encoding.scaleResolutionDownBy = holdResolution ? std::optional(1.0) : std::nullopt;
      encoding.maxFramerate = maxFramerate;
      encoding.networkPriority =
          holdResolution ? webrtc::NetworkPriority::high : webrtc::NetworkPriority::medium;
    }
    sender->setParameters(parameters);
  }
  peer_->setBitrates({.minBitrateBps = toInt(minimum.value_or(kLowestBitrate)),
                      .startBitrateBps = std::nullopt,
                      .maxBitrateBps = std::nullopt});
}

void RTCSession::collectStatistics(std::function<void(SessionStatistics)> completion) {
  if (closed_ || !peer_) return;
  peer_->getStats(guarded([completion = std::move(completion)](
                              RTCSession& self, std::vector<DesktopRTCStatistic> report) {
    const MonotonicTime now = self.loop_.now();
    SessionStatistics statistics = self.statsReader_.read(report, self.options_.isHost, now);
    if (self.options_.isHost) {
      if (statistics.media) {
        statistics.media->captureToEncoderQueueMS =
            self.videoFeed_ ? self.videoFeed_->captureQueueAgeMS() : 0.0;
      }
      self.codecControl_->noteFeedback(
          statistics.media ? statistics.media->sendQueueMS : std::nullopt,
          statistics.media ? statistics.media->packetsLost : std::nullopt, now);
      if (statistics.media) {
        if (self.codecControl_->encoderReady()) {
          statistics.media->encoder = self.codecControl_->snapshot(now);
        } else {
          statistics.media->encoder.reset();
        }
        self.stepRateHold(*statistics.media, now);
      }
    } else if (statistics.media) {
      statistics.media->frameDelivery = self.deliveryMeter_.snapshot();
    }
    if (statistics.transportCounters) {
      for (auto& counter : *statistics.transportCounters)
        counter.id = self.instanceID_ + ":" + counter.id;
    }
    completion(std::move(statistics));
  }));
}

void RTCSession::stepRateHold(const DesktopMediaSnapshot& media, MonotonicTime now) {
  if (!qualitySettings_ || qualitySettings_->experience == DesktopExperienceMode::economy) return;
  const QualitySettings settings = *qualitySettings_;
  const std::int64_t design =
      2 * bitrate(settings.quality, settings.frameRate, VideoCompression::balanced);
  if (!rateHold_ || rateHold_->design() != design) {
    rateHold_ = DesktopDirectRateHold(design);
  }
  const auto floor = rateHold_->observe(media.packetsLost, media.packetsSent, media.sendQueueMS,
                                        media.availableOutgoingMbps, now);
  if (!floor || appliedFloor_ == floor) return;
  appliedFloor_ = floor;
  const auto policy = DesktopDirectMediaPolicy::current(false, settings.experience,
                                                        settings.quality, settings.frameRate);
  applySenderParameters(true, policy.minBitrateBps, settings.quality, settings.frameRate,
                        settings.compression, settings.experience);
}

// --- close ----------------------------------------------------------------------

void RTCSession::close() {
  cancelRecovery();
  scrollFlush_.cancel();
  pendingScroll_.reset();
  barrierTimeout_.cancel();
  {
    std::lock_guard guard(inputLock_);
    inputCallback_ = nullptr;
  }
  clipboardBarrier_.reset();
  clipboardCompletion_ = nullptr;
  blockedInput_.clear();
  bulkOutgoing_.clear();
  bulkBytes_ = 0;
  if (bulk_) bulk_->close();
  closed_ = true;
  stopVideo();
  pendingStatistics_.reset();
  onCodecFailure = nullptr;
  onSignal = nullptr;
  onMessage = nullptr;
  onVideo = nullptr;
  onState = nullptr;
  onError = nullptr;
  onChannelsReady = nullptr;
  outgoing_.clear();
  pendingCursor_.reset();
  pendingICE_.clear();
  if (reliable_) reliable_->close();
  if (pointer_) pointer_->close();
  if (peer_) peer_->close();
  for (const auto& track : remoteTracks_) track->setSink(nullptr);
}

}  // namespace hx
