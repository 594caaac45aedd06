// Keeping the connection usable without the user: the link's supervision, the
// reaction to a closed channel with its reconnect back-off, an explicit
// restart, and the watchdog of a channel that does not open.

#include <algorithm>

#include "common/chatrtc/chat_peer_channel.h"
#include "common/relay/relay_session.h"
#include "platform/runtime/log.h"
#include "remote/chat/project_chat_client.h"

namespace hx {

namespace {

const Logger supervisionLog("chat");

}  // namespace

// --- Supervision of the link -------------------------------------------------------

Task<void> ProjectChatClient::watchHandshake(std::weak_ptr<ProjectChatClient> weak,
                                             std::weak_ptr<RelaySession> session,
                                             std::string hostID) {
  EventLoop& loop = co_await currentLoop();
  for (;;) {
    Seconds interval = kSupervisionInterval;
    if (const auto client = weak.lock(); client && client->supportsLiveStream.get()) {
      interval = kLiveStreamSupervisionInterval;
    }
    co_await sleepFor(loop, interval);
    const auto client = weak.lock();
    if (!client) co_return;
    client->superviseLink(session.lock(), hostID);
  }
}

void ProjectChatClient::superviseLink(const std::shared_ptr<RelaySession>& session,
                                      const std::string& hostID) {
  const Seconds silenceLimit = supportsLiveStream.get() ? kLiveStreamSilenceLimit : kSilenceLimit;
  if (ready.get() && loop_.now() - lastResponse_ > silenceLimit) {
    supervisionLog.info("chat channel to computer " + hostID + " silent; reconnecting");
    closePeerChannel(true, std::nullopt);
    if (session) session->reset();
    ready.set(false);
    status.set(kReconnecting);
  }
  if (ready.get()) return refreshCurrentRoom();
  if (!session) return;
  if (session == link_ && session->isReady()) {
    // An open channel is kept; one still connecting is its watchdog's to judge.
    if (!peerChannel_) startPeerChannel(session, hostID);
  } else {
    session->begin(false);
  }
}

// --- A closed channel and the reconnect back-off -------------------------------------

void ProjectChatClient::onPeerChannelClosed(const std::shared_ptr<ChatPeerChannel>& channel,
                                            const std::optional<std::string>& reason) {
  if (peerChannel_ != channel) return;
  peerChannel_.reset();
  cancelTask(p2pHandshakeTask_);
  ready.set(false);
  status.set(reason && !reason->empty() ? *reason : std::string(kReconnecting));
  if (!tailscaleActive()) tailscaleRecommended.set(true);
  peerChannelDidClose();
}

void ProjectChatClient::peerChannelDidClose() {
  if (peerReconnectTask_ || backgroundSuspendedAt_) return;
  if (!link_ || !link_->transport().isRunning()) return;
  const std::string hostID = link_->peerID();
  const Seconds delay =
      kReconnectDelays[std::min<std::size_t>(peerReconnectAttempt_, kReconnectDelays.size() - 1)];
  ++peerReconnectAttempt_;
  peerReconnectTask_ =
      spawn(loop_, peerReconnectLoop(delay, weak_from_this(), link_, hostID), "chat reconnect");
}

Task<void> ProjectChatClient::peerReconnectLoop(Seconds delay,
                                                std::weak_ptr<ProjectChatClient> weak,
                                                std::weak_ptr<RelaySession> session,
                                                std::string hostID) {
  co_await sleepFor(co_await currentLoop(), delay);
  const auto client = weak.lock();
  if (!client) co_return;
  client->peerReconnectTask_.reset();
  client->reconnectPeer(session.lock(), hostID);
}

void ProjectChatClient::reconnectPeer(const std::shared_ptr<RelaySession>& session,
                                      const std::string& hostID) {
  if (backgroundSuspendedAt_) return;
  if (!session || session != link_ || !session->transport().isRunning()) return;
  if (ready.get()) return;
  // An open channel, and one still connecting within its watchdog, stay: a
  // network that needs longer than the current delay to open one would
  // otherwise never see one open.
  if (peerChannel_) return;
  if (session->isReady()) {
    startPeerChannel(session, hostID);
  } else if (session->transport().ready()) {
    session->begin(true);
  } else {
    session->transport().reconnect();
  }
}

void ProjectChatClient::restartPeerConnection(bool forceHandshake) {
  cancelTask(peerReconnectTask_);
  peerReconnectAttempt_ = 0;
  if (!link_) return;
  const auto session = link_;
  if (session->isReady()) {
    startPeerChannel(session, session->peerID());
  } else if (session->transport().ready()) {
    session->begin(forceHandshake);
  } else {
    session->transport().reconnect();
  }
}

// --- The handshake watchdog ------------------------------------------------------------

Task<void> ProjectChatClient::responseWatchdog(std::weak_ptr<ProjectChatClient> weak,
                                               std::weak_ptr<ChatPeerChannel> channel) {
  co_await sleepFor(co_await currentLoop(), kHandshakeWatchdog);
  const auto client = weak.lock();
  const auto watched = channel.lock();
  if (client && watched) client->handshakeTimedOut(watched);
}

void ProjectChatClient::handshakeTimedOut(const std::shared_ptr<ChatPeerChannel>& channel) {
  if (peerChannel_ != channel || channel->isOpen()) return;
  if (tailscaleActive()) {
    status.set(kRetrying);
  } else {
    tailscaleRecommended.set(true);
    status.set(kSlowConnection);
  }
  const bool answered = peerAnswered_;
  const auto session = link_;
  channel->close(true, status.get());
  // Without a single signal back, the computer most likely lost the sealed
  // session (it restarted while the relay stayed up) and drops what comes
  // over it: the next attempt greets it again instead of offering into it.
  if (!answered && session) {
    supervisionLog.info("computer " + session->peerID() +
                        " never answered the chat channel; greeting it again");
    session->reset();
  }
}

bool ProjectChatClient::tailscaleActive() const { return tailscaleStatus_().isActive; }

}  // namespace hx
