// The connection to one computer: connecting and disconnecting, the relay's
// and the channel's callbacks, the channel's start and open, and the one send
// path of the client.

#include "common/chatrtc/chat_peer_channel.h"
#include "common/relay/relay_session.h"
#include "core/codec/json_codec.h"
#include "core/protocol/chat_channel_signal.h"
#include "platform/runtime/log.h"
#include "remote/chat/project_chat_client.h"

namespace hx {

namespace {

const Logger connectionLog("chat");

// A callback that runs `fn` with the client and `other` (its session or its
// channel) while both still exist; `fn` decides whether `other` is still the
// current one.
template <class Other, class F>
auto withClientAnd(std::weak_ptr<ProjectChatClient> client, std::weak_ptr<Other> other, F fn) {
  return
      [client = std::move(client), other = std::move(other), fn = std::move(fn)](auto&&... args) {
        const auto c = client.lock();
        const auto o = other.lock();
        if (c && o) fn(*c, o, std::forward<decltype(args)>(args)...);
      };
}

bool isOfflineEvent(const RelayMessage& message) {
  return message.type == "offline" || message.type == "chatPeerOffline";
}

// Whether a connection signed in with `running` is the one `wanted` asks
// for: the same relay, device record, key and computer key. The tokens of a
// first sign-in play no part.
bool sameSignIn(const RelayCredentials& running, const RelayCredentials& wanted) {
  return running.service == wanted.service && running.device == wanted.device &&
         running.privateKey == wanted.privateKey && running.hostPublicKey == wanted.hostPublicKey;
}

}  // namespace

// --- Connect and disconnect ------------------------------------------------------

void ProjectChatClient::connect(const std::optional<RelayCredentials>& credentials) {
  // A call never blocks a disconnect, nor a connect to the Mac of the call.
  if (callID->has_value() && credentials &&
      (!link_ || link_->peerID() != credentials->device.hostID)) {
    notice.set(kEndTheCallFirst);
    return;
  }
  // The same computer paired again comes with a new relay address or a new
  // key: the running connection signs in with the old ones, so it goes.
  if (link_ && credentials && link_->peerID() == credentials->device.hostID &&
      link_->transport().isRunning() &&
      sameSignIn(link_->transport().credentials(), *credentials)) {
    if (!hostCache_.hasCompletedInitialSync) {
      initialSyncDeferredForSession_ = false;
      presentInitialSyncSelection(true);
    }
    return;
  }
  tearDownConnection();
  if (!credentials || !credentials->hostPublicKey) return resetToNoMac();

  const std::string hostID = credentials->device.hostID;
  connectionLog.info("connecting to computer " + hostID);
  terminals_.setSupportsWindows(false);
  storageHostID_ = hostID;
  loadHostCache(hostID);
  auto transport =
      std::make_shared<RelayTransport>(loop_, *credentials, kLocalEndpoint, environment_);
  link_ = std::make_shared<RelaySession>(transport, hostID, kPeerEndpoint,
                                         *credentials->hostPublicKey, credentials->pairingSecret);
  wireLink(link_, hostID);
  transport->start();
  retry_ = spawn(loop_, watchHandshake(weak_from_this(), link_, hostID), "chat link supervision");
}

// The old channel closes first: its closed handling runs once for the old
// link, and what it schedules is cleared before the new connection starts.
void ProjectChatClient::tearDownConnection() {
  // Written under the computer they belong to.
  flushPersistence();
  calls_.stopDialTimeout();
  cancelTask(p2pHandshakeTask_);
  closePeerChannel(true, std::nullopt);
  cancelTask(peerReconnectTask_);
  peerReconnectAttempt_ = 0;
  cancelTask(foregroundProbeTask_);
  backgroundSuspendedAt_.reset();
  cancelTask(retry_);
  if (link_) link_->transport().stop();
  link_.reset();
  outbox_.clear();
  unsavedLineAcks_.clear();
  tailscaleRecommended.set(false);
  ready.set(false);
  models_.resetProbe();
  codexMissing.set(false);
  // The call ends with its connection, and its audio with it: a peer left
  // running would keep the audio's one call and turn the next one away.
  if (const auto call = callID.get(); call && callAudio) callAudio->localHangup(*call);
  callID.set(std::nullopt);
  callState.set("");
  pending_.reset();
  switching_ = false;
}

void ProjectChatClient::resetToNoMac() {
  modelConfig.set({});
  storageHostID_.reset();
  hostCache_ = CachedChatHost{};
  loadedRooms_.clear();
  saves_.clear();
  projects.set({});
  rooms.set({});
  room.set(std::nullopt);
  project.set(std::nullopt);
  thread.set(std::nullopt);
  lines.set({});
  draft.set("");
  scrollID.set(std::nullopt);
  projectGroups.set({});
  syncCandidateNodes.set({});
  showSyncSelectionSheet.set(false);
  status.set(kChooseAMac);
}

void ProjectChatClient::wireLink(const std::shared_ptr<RelaySession>& session,
                                 const std::string& hostID) {
  const std::weak_ptr<ProjectChatClient> client = weak_from_this();
  const std::weak_ptr<RelaySession> weakSession = session;
  RelayTransport& transport = session->transport();
  // The relay's "Connected" is not yet the chat's: only an open channel says so.
  transport.onState = withClientAnd(
      client, weakSession, [](ProjectChatClient& c, const auto& s, const std::string& text) {
        if (c.link_ == s) c.status.set(text == kConnected ? std::string(kConnecting) : text);
      });
  transport.onPermanentError = withClientAnd(
      client, weakSession, [](ProjectChatClient& c, const auto& s, const std::string& text) {
        if (c.link_ == s) c.notice.set(text);
      });
  transport.onReady = [weakSession] {
    if (const auto s = weakSession.lock()) s->begin(true);
  };
  transport.onDisconnect = withClientAnd(
      client, weakSession, [](ProjectChatClient& c, const auto& s) { c.linkDidReset(s); });
  transport.onMessage = withClientAnd(
      client, weakSession,
      [](ProjectChatClient& c, const auto& s, const RelayMessage& m) { c.onLinkRelayEvent(s, m); });
  session->onError = withClientAnd(
      client, weakSession, [](ProjectChatClient& c, const auto& s, const std::string& error) {
        c.onLinkClosed(s, error);
      });
  session->onReady =
      withClientAnd(client, weakSession, [hostID](ProjectChatClient& c, const auto& s) {
        if (c.link_ == s) c.startPeerChannel(s, hostID);
      });
  session->onData = withClientAnd(client, weakSession,
                                  [](ProjectChatClient& c, const auto& s, const Bytes& bytes) {
                                    c.handlePeerSignal(s, bytes);
                                  });
}

// --- Relay events -------------------------------------------------------------------

void ProjectChatClient::onLinkRelayEvent(const std::shared_ptr<RelaySession>& session,
                                         const RelayMessage& message) {
  if (link_ != session) return;
  if (!isOfflineEvent(message)) return session->receive(message);
  cancelTask(p2pHandshakeTask_);
  closePeerChannel(false, std::nullopt);
  ready.set(false);
  status.set(kMacOffline);
  session->reset();
}

void ProjectChatClient::onLinkClosed(const std::shared_ptr<RelaySession>& session,
                                     const std::string& error) {
  if (link_ != session) return;
  cancelTask(p2pHandshakeTask_);
  closePeerChannel(false, std::nullopt);
  status.set(error);
  ready.set(false);
}

void ProjectChatClient::linkDidReset(const std::shared_ptr<RelaySession>& session) {
  if (link_ != session) return;
  cancelTask(p2pHandshakeTask_);
  closePeerChannel(false, std::nullopt);
  session->reset();
  ready.set(false);
  pending_.reset();
  switching_ = false;
}

// --- The chat channel ------------------------------------------------------------------

void ProjectChatClient::startPeerChannel(const std::shared_ptr<RelaySession>& session,
                                         const std::string& hostID) {
  cancelTask(p2pHandshakeTask_);
  closePeerChannel(true, std::nullopt);
  ready.set(false);
  status.set(kConnecting);
  const RelayTransport& transport = std::as_const(*session).transport();
  const std::vector<RelayICE>& servers =
      transport.ice().empty() ? transport.rawICE() : transport.ice();
  const auto channel = ChatPeerChannel::make(loop_, factory_, Uuid::random(), true, servers);
  peerChannel_ = channel;
  peerAnswered_ = false;

  const std::weak_ptr<ProjectChatClient> client = weak_from_this();
  const std::weak_ptr<RelaySession> weakSession = session;
  const std::weak_ptr<ChatPeerChannel> weakChannel = channel;
  channel->onSignal = withClientAnd(
      client, weakChannel,
      [weakSession](ProjectChatClient& c, const auto& ch, const ChatChannelSignal& signal) {
        if (const auto s = weakSession.lock()) c.onPeerChannelSignal(s, ch, signal);
      });
  channel->onOpen = withClientAnd(client, weakChannel,
                                  [weakSession, hostID](ProjectChatClient& c, const auto& ch) {
                                    if (const auto s = weakSession.lock())
                                      c.peerChannelDidOpen(s, ch, hostID);
                                  });
  channel->onMessage = withClientAnd(client, weakChannel,
                                     [](ProjectChatClient& c, const auto& ch, const Bytes& bytes) {
                                       c.receiveChannelMessage(ch, bytes);
                                     });
  channel->onClosed = withClientAnd(
      client, weakChannel,
      [](ProjectChatClient& c, const auto& ch, const std::optional<std::string>& reason) {
        c.onPeerChannelClosed(ch, reason);
      });
  p2pHandshakeTask_ =
      spawn(loop_, responseWatchdog(client, weakChannel), "chat handshake watchdog");
  channel->startOffer();
}

void ProjectChatClient::closePeerChannel(bool signalPeer, std::optional<std::string> reason) {
  const auto channel = peerChannel_;
  if (!channel) return;
  channel->close(signalPeer, std::move(reason));
  if (peerChannel_ == channel) peerChannel_.reset();
}

void ProjectChatClient::onPeerChannelSignal(const std::shared_ptr<RelaySession>& session,
                                            const std::shared_ptr<ChatPeerChannel>& channel,
                                            const ChatChannelSignal& signal) {
  if (link_ != session || peerChannel_ != channel) return;
  std::string text;
  try {
    text = encodeJson(signal);
  } catch (const std::exception& e) {
    connectionLog.warning(std::string("chat signal not sent: ") + e.what());
    return;
  }
  session->send(bytesOf(text));
}

void ProjectChatClient::handlePeerSignal(const std::shared_ptr<RelaySession>& session,
                                         const Bytes& bytes) {
  if (link_ != session) return;
  ChatChannelSignal signal;
  try {
    signal = decodeJson<ChatChannelSignal>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception&) {
    return;
  }
  // Held: the signal may close the channel, which clears the field.
  const auto channel = peerChannel_;
  if (!channel) return;
  if (signal.connectionID == channel->connectionID()) peerAnswered_ = true;
  channel->handleSignal(signal);
}

void ProjectChatClient::peerChannelDidOpen(const std::shared_ptr<RelaySession>& session,
                                           const std::shared_ptr<ChatPeerChannel>& channel,
                                           const std::string& hostID) {
  if (link_ != session || peerChannel_ != channel) return;
  cancelTask(p2pHandshakeTask_);
  cancelTask(peerReconnectTask_);
  peerReconnectAttempt_ = 0;
  cancelTask(foregroundProbeTask_);
  tailscaleRecommended.set(false);
  threadSyncRequests_.clear();
  partialSyncText_.clear();
  ready.set(true);
  status.set(kConnected);
  lastResponse_ = loop_.now();
  connectionLog.info("chat channel to computer " + hostID + " open");

  terminals_.sendClosesOnOpen(hostID);
  // A copy: the outbox changes only on the host's acknowledgements.
  for (const ChatPacket& packet : std::vector<ChatPacket>(outbox_.packets())) sendPacket(packet);
  if (callID->has_value()) {
    ChatPacket callStatus{.kind = "callStatus"};
    callStatus.call = callID.get();
    sendPacket(callStatus);
  }
  // Asks for the projects and tells the computer this device uses its
  // workspace tools (git, shells, a message's files).
  ChatPacket catalog{.kind = "catalog"};
  catalog.workspaceTools = true;
  catalog.terminalIDs = terminals_.windowIDs(hostID);
  sendPacket(catalog);
  flushPendingThreadEdits();
  if (didConnect) didConnect();
  if (!hostCache_.hasCompletedInitialSync) initialSyncDeferredForSession_ = false;
  syncCatalog(!hostCache_.hasCompletedInitialSync);
  if (room.get()) syncRoomIfNeeded(*room.get(), true);
}

void ProjectChatClient::receiveChannelMessage(const std::shared_ptr<ChatPeerChannel>& channel,
                                              const Bytes& bytes) {
  if (!peerChannel_ || peerChannel_ != channel) return;
  ChatPacket packet;
  try {
    packet = decodeJson<ChatPacket>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception&) {
    return;
  }
  handlePacket(packet);
}

// --- Sending and receiving -----------------------------------------------------------

bool ProjectChatClient::sendPacket(const ChatPacket& packet) {
  if (!ready.get()) return false;
  if (localSend) {
    localSend(packet);
    return true;
  }
  std::string text;
  try {
    text = encodeJson(packet);
  } catch (const std::exception& e) {
    connectionLog.warning("chat packet " + packet.logDescription() + " not sent: " + e.what());
    return false;
  }
  return peerChannel_ && peerChannel_->send(bytesOf(text));
}

}  // namespace hx
