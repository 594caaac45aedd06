#include "common/relay/relay_session.h"

#include "common/relay/notify.h"
#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"

namespace hx {
RelaySession::RelaySession(std::shared_ptr<RelayTransport> transport, std::string peerID,
                           std::string peerEndpoint, Bytes peerKey,
                           std::optional<std::string> pairingToken)
    : transport_(std::move(transport)),
      peerID_(std::move(peerID)),
      peerEndpoint_(std::move(peerEndpoint)),
      peerKey_(std::move(peerKey)),
      pairingToken_(std::move(pairingToken)) {}

RelaySession::~RelaySession() = default;

WallTime RelaySession::wallNow() const { return transport_->loop().wallNow(); }

void RelaySession::begin(bool force) {
  if (!transport_->ready()) return;
  if (isReady()) return;
  const MonotonicTime now = transport_->loop().now();
  if (!force && lastBegin_ && now - *lastBegin_ < kBeginSpacing) return;
  lastBegin_ = now;
  try {
    channel_ = std::make_unique<SecureRelayChannel>(transport_->credentials().signingKey(), peerID_,
                                                    transport_->endpoint(), peerEndpoint_,
                                                    pairingToken_, std::nullopt, wallNow());
    RelayEnvelope hello("hello");
    hello.hello = channel_->localHello();
    transport_->route(hello, peerID_, peerEndpoint_);
  } catch (const std::exception& e) {
    notify(onError, std::string(e.what()));
  }
}

void RelaySession::receive(const RelayMessage& message) {
  if (message.type != "route" || message.from != peerID_ || message.fromEndpoint != peerEndpoint_ ||
      !message.payload) {
    return;
  }
  try {
    const Bytes& payload = *message.payload;
    receiveEnvelope(decodeJson<RelayEnvelope>(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())));
  } catch (const std::exception&) {
    channel_.reset();
    notify(onError, std::string(kVerificationFailed));
  }
}

// Every callback comes last: an owner may drop the session from inside it.
void RelaySession::receiveEnvelope(const RelayEnvelope& envelope) {
  if (envelope.type == "hello" && envelope.hello) {
    const ChannelHello& greeting = *envelope.hello;
    greeting.verify(peerKey_, std::nullopt, wallNow());
    remember(greeting.session);
    channel_ = std::make_unique<SecureRelayChannel>(transport_->credentials().signingKey(), peerID_,
                                                    transport_->endpoint(), peerEndpoint_,
                                                    std::nullopt, greeting, wallNow());
    RelayEnvelope reply("helloReply");
    reply.hello = channel_->localHello();
    transport_->route(reply, peerID_, peerEndpoint_);
    notify(onReady);
  } else if (envelope.type == "helloReply" && envelope.hello && channel_) {
    const ChannelHello& reply = *envelope.hello;
    if (reply.session == channel_->localHello().session && !channel_->ready()) {
      channel_->accept(reply, peerKey_, wallNow());
      notify(onReady);
    } else {
      // A late reply to an older greeting, or a second one: it must still be
      // genuine, but changes nothing.
      reply.verify(peerKey_, std::nullopt, wallNow());
    }
  } else if (envelope.type == "sealed" && channel_) {
    if (!channel_->ready() || !onData) return;
    Bytes plaintext = channel_->open(envelope);
    notify(onData, std::move(plaintext));
  } else {
    throw ConnectionFault::invalidMessage();
  }
}

// A greeting is taken once in the replay window, and a flood of new ones
// finds the table full rather than pushing the old ones out.
void RelaySession::remember(const Uuid& session) {
  const MonotonicTime now = transport_->loop().now();
  std::erase_if(recent_, [&](const auto& entry) { return now - entry.second >= kReplayWindow; });
  if (recent_.contains(session) || recent_.size() >= kMaxRecentGreetings) {
    throw ConnectionFault::staleSession();
  }
  recent_.emplace(session, now);
}

void RelaySession::send(ByteView data) {
  if (!transport_->ready()) return;
  try {
    if (!isReady()) throw ConnectionFault::staleSession();
    transport_->route(channel_->seal(data), peerID_, peerEndpoint_);
  } catch (const std::exception& e) {
    notify(onError, std::string(e.what()));
  }
}

void RelaySession::reset() {
  channel_.reset();
  lastBegin_.reset();
}

}  // namespace hx
