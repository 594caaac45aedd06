#include "remote/chat/chat_connection.h"

#include <algorithm>
#include <utility>

#include "common/chatrtc/chat_peer_channel.h"
#include "common/relay/relay_session.h"
#include "core/codec/json_codec.h"
#include "core/codec/uuid.h"
#include "core/protocol/chat_channel_signal.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger connectionLog("chat");

// A callback that runs `fn` with the connection and `other` (its session or
// its channel) while the owner and `other` still exist; `fn` decides whether
// `other` is still the current one.
template <class Other, class F>
auto withSelfAnd(std::weak_ptr<void> owner, ChatConnection* self, std::weak_ptr<Other> other,
                 F fn) {
  return [owner = std::move(owner), self, other = std::move(other),
          fn = std::move(fn)](auto&&... args) {
    const auto kept = owner.lock();
    const auto o = other.lock();
    if (kept && o) fn(*self, o, std::forward<decltype(args)>(args)...);
  };
}

bool isOfflineEvent(const RelayMessage& message) {
  return message.type == "offline" || message.type == "chatPeerOffline";
}

bool sameSignIn(const RelayCredentials& running, const RelayCredentials& wanted) {
  return running.service == wanted.service && running.device == wanted.device &&
         running.privateKey == wanted.privateKey && running.hostPublicKey == wanted.hostPublicKey;
}

void cancelTask(std::optional<TaskHandle>& task) {
  if (task) task->cancel();
  task.reset();
}

}  // namespace

ChatConnection::ChatConnection(EventLoop& loop, Shown shown, Parts parts, Link link)
    : loop_(loop),
      shown_(shown),
      environment_(std::move(parts.environment)),
      factory_(std::move(parts.factory)),
      tailscaleStatus_(std::move(parts.tailscaleStatus)),
      link_(std::move(link)),
      lastResponse_(loop.now()) {}

ChatConnection::~ChatConnection() {
  for (auto* task : {&supervisionTask_, &handshakeTask_, &reconnectTask_, &probeTask_}) {
    cancelTask(*task);
  }
  if (const auto channel = std::exchange(channel_, nullptr)) channel->close(false, std::nullopt);
  if (const auto session = std::exchange(session_, nullptr)) session->transport().stop();
}

// --- Starting and stopping --------------------------------------------------------

bool ChatConnection::runsFor(const RelayCredentials& credentials) const {
  return session_ && session_->peerID() == credentials.device.hostID &&
         session_->transport().isRunning() &&
         sameSignIn(session_->transport().credentials(), credentials);
}

std::optional<std::string> ChatConnection::peerID() const {
  if (!session_) return std::nullopt;
  return session_->peerID();
}

void ChatConnection::start(const RelayCredentials& credentials) {
  const std::string hostID = credentials.device.hostID;
  auto transport =
      std::make_shared<RelayTransport>(loop_, credentials, kLocalEndpoint, environment_);
  session_ = std::make_shared<RelaySession>(transport, hostID, kPeerEndpoint,
                                            *credentials.hostPublicKey, credentials.pairingSecret);
  wireSession(session_, hostID);
  transport->start();
  supervisionTask_ =
      spawn(loop_, supervise(owner_, this, session_, hostID), "chat link supervision");
}

void ChatConnection::stop() {
  cancelTask(handshakeTask_);
  closeChannel(true, std::nullopt);
  cancelTask(reconnectTask_);
  reconnectAttempt_ = 0;
  cancelTask(probeTask_);
  suspendedAt_.reset();
  cancelTask(supervisionTask_);
  if (session_) session_->transport().stop();
  session_.reset();
}

void ChatConnection::stopSupervision() { cancelTask(supervisionTask_); }

void ChatConnection::wireSession(const std::shared_ptr<RelaySession>& session,
                                 const std::string& hostID) {
  const std::weak_ptr<RelaySession> weakSession = session;
  RelayTransport& transport = session->transport();
  // The relay's "Connected" is not yet the chat's: only an open channel says so.
  transport.onState = withSelfAnd(
      owner_, this, weakSession, [](ChatConnection& c, const auto& s, const std::string& text) {
        if (c.session_ == s)
          c.shown_.status.set(text == kConnected ? std::string(kConnecting) : text);
      });
  transport.onPermanentError = withSelfAnd(
      owner_, this, weakSession, [](ChatConnection& c, const auto& s, const std::string& text) {
        if (c.session_ == s) c.shown_.notice.set(text);
      });
  transport.onReady = [weakSession] {
    if (const auto s = weakSession.lock()) s->begin(true);
  };
  transport.onDisconnect = withSelfAnd(
      owner_, this, weakSession, [](ChatConnection& c, const auto& s) { c.onSessionReset(s); });
  transport.onMessage = withSelfAnd(
      owner_, this, weakSession,
      [](ChatConnection& c, const auto& s, const RelayMessage& m) { c.onRelayEvent(s, m); });
  session->onError = withSelfAnd(owner_, this, weakSession,
                                 [](ChatConnection& c, const auto& s, const std::string& error) {
                                   c.onSessionClosed(s, error);
                                 });
  session->onReady =
      withSelfAnd(owner_, this, weakSession, [hostID](ChatConnection& c, const auto& s) {
        if (c.session_ == s) c.startChannel(s, hostID);
      });
  session->onData = withSelfAnd(
      owner_, this, weakSession,
      [](ChatConnection& c, const auto& s, const Bytes& bytes) { c.onPeerSignal(s, bytes); });
}

// --- Relay events -------------------------------------------------------------------

void ChatConnection::onRelayEvent(const std::shared_ptr<RelaySession>& session,
                                  const RelayMessage& message) {
  if (session_ != session) return;
  if (!isOfflineEvent(message)) return session->receive(message);
  cancelTask(handshakeTask_);
  closeChannel(false, std::nullopt);
  shown_.ready.set(false);
  shown_.status.set(kMacOffline);
  session->reset();
}

void ChatConnection::onSessionClosed(const std::shared_ptr<RelaySession>& session,
                                     const std::string& error) {
  if (session_ != session) return;
  cancelTask(handshakeTask_);
  closeChannel(false, std::nullopt);
  shown_.status.set(error);
  shown_.ready.set(false);
}

void ChatConnection::onSessionReset(const std::shared_ptr<RelaySession>& session) {
  if (session_ != session) return;
  cancelTask(handshakeTask_);
  closeChannel(false, std::nullopt);
  session->reset();
  shown_.ready.set(false);
  if (link_.reset) link_.reset();
}

// --- The chat channel ------------------------------------------------------------------

void ChatConnection::startChannel(const std::shared_ptr<RelaySession>& session,
                                  const std::string& hostID) {
  cancelTask(handshakeTask_);
  closeChannel(true, std::nullopt);
  shown_.ready.set(false);
  shown_.status.set(kConnecting);
  const RelayTransport& transport = std::as_const(*session).transport();
  const std::vector<RelayICE>& servers =
      transport.ice().empty() ? transport.rawICE() : transport.ice();
  const auto channel = ChatPeerChannel::make(loop_, factory_, Uuid::random(), true, servers);
  channel_ = channel;
  answered_ = false;

  const std::weak_ptr<RelaySession> weakSession = session;
  const std::weak_ptr<ChatPeerChannel> weakChannel = channel;
  channel->onSignal = withSelfAnd(
      owner_, this, weakChannel,
      [weakSession](ChatConnection& c, const auto& ch, const ChatChannelSignal& signal) {
        if (const auto s = weakSession.lock()) c.onChannelSignal(s, ch, signal);
      });
  channel->onOpen = withSelfAnd(owner_, this, weakChannel,
                                [weakSession, hostID](ChatConnection& c, const auto& ch) {
                                  if (const auto s = weakSession.lock())
                                    c.onChannelOpen(s, ch, hostID);
                                });
  channel->onMessage = withSelfAnd(
      owner_, this, weakChannel,
      [](ChatConnection& c, const auto& ch, const Bytes& bytes) { c.onChannelMessage(ch, bytes); });
  channel->onClosed =
      withSelfAnd(owner_, this, weakChannel,
                  [](ChatConnection& c, const auto& ch, const std::optional<std::string>& reason) {
                    c.onChannelClosed(ch, reason);
                  });
  handshakeTask_ =
      spawn(loop_, watchHandshake(owner_, this, weakChannel), "chat handshake watchdog");
  channel->startOffer();
}

void ChatConnection::closeChannel(bool signalPeer, std::optional<std::string> reason) {
  const auto channel = channel_;
  if (!channel) return;
  channel->close(signalPeer, std::move(reason));
  if (channel_ == channel) channel_.reset();
}

void ChatConnection::onChannelSignal(const std::shared_ptr<RelaySession>& session,
                                     const std::shared_ptr<ChatPeerChannel>& channel,
                                     const ChatChannelSignal& signal) {
  if (session_ != session || channel_ != channel) return;
  std::string text;
  try {
    text = encodeJson(signal);
  } catch (const std::exception& e) {
    connectionLog.warning(std::string("chat signal not sent: ") + e.what());
    return;
  }
  session->send(bytesOf(text));
}

void ChatConnection::onPeerSignal(const std::shared_ptr<RelaySession>& session,
                                  const Bytes& bytes) {
  if (session_ != session) return;
  ChatChannelSignal signal;
  try {
    signal = decodeJson<ChatChannelSignal>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception&) {
    return;
  }
  // Held: the signal may close the channel, which clears the field.
  const auto channel = channel_;
  if (!channel) return;
  if (signal.connectionID == channel->connectionID()) answered_ = true;
  channel->handleSignal(signal);
}

void ChatConnection::onChannelOpen(const std::shared_ptr<RelaySession>& session,
                                   const std::shared_ptr<ChatPeerChannel>& channel,
                                   const std::string& hostID) {
  if (session_ != session || channel_ != channel) return;
  cancelTask(handshakeTask_);
  cancelTask(reconnectTask_);
  reconnectAttempt_ = 0;
  cancelTask(probeTask_);
  shown_.tailscaleRecommended.set(false);
  shown_.ready.set(true);
  shown_.status.set(kConnected);
  lastResponse_ = loop_.now();
  connectionLog.info("chat channel to computer " + hostID + " open");
  if (link_.opened) link_.opened(hostID);
}

void ChatConnection::onChannelMessage(const std::shared_ptr<ChatPeerChannel>& channel,
                                      const Bytes& bytes) {
  if (!channel_ || channel_ != channel) return;
  ChatPacket packet;
  try {
    packet = decodeJson<ChatPacket>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception&) {
    return;
  }
  if (link_.receive) link_.receive(packet);
}

bool ChatConnection::send(const ChatPacket& packet) const {
  std::string text;
  try {
    text = encodeJson(packet);
  } catch (const std::exception& e) {
    connectionLog.warning("chat packet " + packet.logDescription() + " not sent: " + e.what());
    return false;
  }
  return channel_ && channel_->send(bytesOf(text));
}

bool ChatConnection::sendText(std::string_view text) const {
  return channel_ &&
         channel_->send(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// --- Supervision of the link -------------------------------------------------------

Task<void> ChatConnection::supervise(std::weak_ptr<void> owner, ChatConnection* self,
                                     std::weak_ptr<RelaySession> session, std::string hostID) {
  EventLoop& loop = co_await currentLoop();
  for (;;) {
    Seconds interval = kSupervisionInterval;
    if (const auto kept = owner.lock(); kept && self->shown_.liveStream.get()) {
      interval = kLiveStreamSupervisionInterval;
    }
    co_await sleepFor(loop, interval);
    const auto kept = owner.lock();
    if (!kept) co_return;
    self->superviseSession(session.lock(), hostID);
  }
}

void ChatConnection::superviseSession(const std::shared_ptr<RelaySession>& session,
                                      const std::string& hostID) {
  const Seconds silenceLimit = shown_.liveStream.get() ? kLiveStreamSilenceLimit : kSilenceLimit;
  if (shown_.ready.get() && loop_.now() - lastResponse_ > silenceLimit) {
    connectionLog.info("chat channel to computer " + hostID + " silent; reconnecting");
    closeChannel(true, std::nullopt);
    if (session) session->reset();
    shown_.ready.set(false);
    shown_.status.set(kReconnecting);
  }
  if (shown_.ready.get()) {
    if (link_.refresh) link_.refresh();
    return;
  }
  if (!session) return;
  if (session == session_ && session->isReady()) {
    // An open channel is kept; one still connecting is its watchdog's to judge.
    if (!channel_) startChannel(session, hostID);
  } else {
    session->begin(false);
  }
}

// --- A closed channel and the reconnect back-off -------------------------------------

void ChatConnection::onChannelClosed(const std::shared_ptr<ChatPeerChannel>& channel,
                                     const std::optional<std::string>& reason) {
  if (channel_ != channel) return;
  channel_.reset();
  cancelTask(handshakeTask_);
  shown_.ready.set(false);
  shown_.status.set(reason && !reason->empty() ? *reason : std::string(kReconnecting));
  if (!tailscaleActive()) shown_.tailscaleRecommended.set(true);
  scheduleReconnect();
}

void ChatConnection::scheduleReconnect() {
  if (reconnectTask_ || suspendedAt_) return;
  if (!session_ || !session_->transport().isRunning()) return;
  const std::string hostID = session_->peerID();
  const Seconds delay =
      kReconnectDelays[std::min<std::size_t>(reconnectAttempt_, kReconnectDelays.size() - 1)];
  ++reconnectAttempt_;
  reconnectTask_ =
      spawn(loop_, reconnectLater(delay, owner_, this, session_, hostID), "chat reconnect");
}

Task<void> ChatConnection::reconnectLater(Seconds delay, std::weak_ptr<void> owner,
                                          ChatConnection* self, std::weak_ptr<RelaySession> session,
                                          std::string hostID) {
  co_await sleepFor(co_await currentLoop(), delay);
  const auto kept = owner.lock();
  if (!kept) co_return;
  self->reconnectTask_.reset();
  self->reconnect(session.lock(), hostID);
}

void ChatConnection::reconnect(const std::shared_ptr<RelaySession>& session,
                               const std::string& hostID) {
  if (suspendedAt_) return;
  if (!session || session != session_ || !session->transport().isRunning()) return;
  if (shown_.ready.get()) return;
  // An open channel, and one still connecting within its watchdog, stay: a
  // network that needs longer than the current delay to open one would
  // otherwise never see one open.
  if (channel_) return;
  if (session->isReady()) {
    startChannel(session, hostID);
  } else if (session->transport().ready()) {
    session->begin(true);
  } else {
    session->transport().reconnect();
  }
}

void ChatConnection::restart(bool forceHandshake) {
  cancelTask(reconnectTask_);
  reconnectAttempt_ = 0;
  if (!session_) return;
  const auto session = session_;
  if (session->isReady()) {
    startChannel(session, session->peerID());
  } else if (session->transport().ready()) {
    session->begin(forceHandshake);
  } else {
    session->transport().reconnect();
  }
}

// --- The handshake watchdog ------------------------------------------------------------

Task<void> ChatConnection::watchHandshake(std::weak_ptr<void> owner, ChatConnection* self,
                                          std::weak_ptr<ChatPeerChannel> channel) {
  co_await sleepFor(co_await currentLoop(), kHandshakeWatchdog);
  const auto kept = owner.lock();
  const auto watched = channel.lock();
  if (kept && watched) self->handshakeTimedOut(watched);
}

void ChatConnection::handshakeTimedOut(const std::shared_ptr<ChatPeerChannel>& channel) {
  if (channel_ != channel || channel->isOpen()) return;
  if (tailscaleActive()) {
    shown_.status.set(kRetrying);
  } else {
    shown_.tailscaleRecommended.set(true);
    shown_.status.set(kSlowConnection);
  }
  const bool answered = answered_;
  const auto session = session_;
  channel->close(true, shown_.status.get());
  // Without a single signal back, the computer most likely lost the sealed
  // session (it restarted while the relay stayed up) and drops what comes
  // over it: the next attempt greets it again instead of offering into it.
  if (!answered && session) {
    connectionLog.info("computer " + session->peerID() +
                       " never answered the chat channel; greeting it again");
    session->reset();
  }
}

bool ChatConnection::tailscaleActive() const { return tailscaleStatus_().isActive; }

// --- Foreground and background ----------------------------------------------------------

void ChatConnection::enterBackground() {
  suspendedAt_.reset();
  cancelTask(probeTask_);
}

void ChatConnection::suspend() {
  suspendedAt_ = loop_.now();
  cancelTask(reconnectTask_);
  cancelTask(probeTask_);
}

bool ChatConnection::enterForeground() {
  const bool wasSuspended = suspendedAt_.has_value();
  suspendedAt_.reset();
  cancelTask(reconnectTask_);
  reconnectAttempt_ = 0;
  cancelTask(probeTask_);
  return wasSuspended;
}

void ChatConnection::prepareRefresh() {
  suspendedAt_.reset();
  reconnectAttempt_ = 0;
  // A check still running from a return to the foreground would judge the
  // channel rebuilt here by a start before it, and rebuild it once more.
  cancelTask(probeTask_);
}

void ChatConnection::resume(bool force) {
  if (!session_) return;
  const auto session = session_;
  if (shown_.ready.get() && channel_ && channel_->isLive() && !force) {
    const MonotonicTime start = loop_.now();
    if (link_.resumed) link_.resumed();
    session->transport().probe({}, kQuickProbeTimeout);
    probeTask_ = spawn(loop_, checkResponse(owner_, this, session, start), "chat response check");
    return;
  }
  closeChannel(false, kReconnecting);
  shown_.ready.set(false);
  shown_.status.set(kReconnecting);
  const std::weak_ptr<RelaySession> weakSession = session;
  session->transport().probe(
      [owner = owner_, self = this, weakSession] {
        const auto kept = owner.lock();
        const auto s = weakSession.lock();
        if (!kept || !s || self->session_ != s) return;
        if (s->isReady()) {
          self->startChannel(s, s->peerID());
        } else {
          s->begin(true);
        }
      },
      kRebuildProbeTimeout);
  probeTask_ = spawn(loop_, checkHandshake(owner_, this, session), "chat handshake check");
}

Task<void> ChatConnection::checkResponse(std::weak_ptr<void> owner, ChatConnection* self,
                                         std::weak_ptr<RelaySession> session, MonotonicTime start) {
  co_await sleepFor(co_await currentLoop(), kQuickResponseWait);
  const auto kept = owner.lock();
  const auto link = session.lock();
  if (!kept || !link || self->session_ != link) co_return;
  self->probeTask_.reset();
  if (self->lastResponse_ >= start) co_return;
  // Nothing came back since the check began: the channel only looks alive.
  self->closeChannel(false, kReconnecting);
  self->shown_.ready.set(false);
  self->restart(true);
}

Task<void> ChatConnection::checkHandshake(std::weak_ptr<void> owner, ChatConnection* self,
                                          std::weak_ptr<RelaySession> session) {
  co_await sleepFor(co_await currentLoop(), kHandshakeCheckDelay);
  const auto kept = owner.lock();
  const auto link = session.lock();
  if (!kept || !link || self->session_ != link || self->shown_.ready.get()) co_return;
  self->probeTask_.reset();
  if (link->transport().ready() && !link->isReady()) link->begin(true);
}

}  // namespace hx
