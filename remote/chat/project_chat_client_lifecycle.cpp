// The application moving between foreground and background: holding back
// reconnects while suspended, checking or rebuilding the connection on the
// return, and the bounded refresh a background opportunity allows.

#include "common/chatrtc/chat_peer_channel.h"
#include "common/relay/relay_session.h"
#include "remote/chat/project_chat_client.h"

namespace hx {

void ProjectChatClient::didEnterBackground() {
  isInBackground_ = true;
  backgroundedAt_ = loop_.now();
  backgroundSuspendedAt_.reset();
  cancelTask(foregroundProbeTask_);
  flushPersistence();
}

void ProjectChatClient::willSuspendInBackground() {
  backgroundSuspendedAt_ = loop_.now();
  cancelTask(peerReconnectTask_);
  cancelTask(foregroundProbeTask_);
  flushPersistence();
}

void ProjectChatClient::willEnterForeground() {
  const bool wasSuspended = backgroundSuspendedAt_.has_value();
  isInBackground_ = false;
  backgroundedAt_.reset();
  backgroundSuspendedAt_.reset();
  cancelTask(peerReconnectTask_);
  peerReconnectAttempt_ = 0;
  cancelTask(foregroundProbeTask_);
  resumeConnection(wasSuspended);
  if (storageHostID_ && !hostCache_.hasCompletedInitialSync) {
    initialSyncDeferredForSession_ = false;
    if (initialSyncProgress->has_value()) return;
    if (ready.get()) return presentInitialSyncSelection(!receivedFullCatalog.get());
    // The sheet waits for the connection.
    isInitialSyncSelection.set(true);
    showSyncSelectionSheet.set(true);
  }
}

void ProjectChatClient::resumeConnection(bool force) {
  if (localSend) {
    if (ready.get()) refreshAfterResume();
    return;
  }
  if (!link_) return;
  const auto session = link_;
  const std::weak_ptr<ProjectChatClient> client = weak_from_this();
  if (ready.get() && peerChannel_ && peerChannel_->isLive() && !force) {
    const MonotonicTime start = loop_.now();
    refreshAfterResume();
    session->transport().probe({}, kQuickProbeTimeout);
    foregroundProbeTask_ =
        spawn(loop_, reconnectAfterDelay(client, session, start), "chat response check");
    return;
  }
  closePeerChannel(false, kReconnecting);
  ready.set(false);
  status.set(kReconnecting);
  const std::weak_ptr<RelaySession> weakSession = session;
  session->transport().probe(
      [client, weakSession] {
        const auto c = client.lock();
        const auto s = weakSession.lock();
        if (!c || !s || c->link_ != s) return;
        if (s->isReady()) {
          c->startPeerChannel(s, s->peerID());
        } else {
          s->begin(true);
        }
      },
      kRebuildProbeTimeout);
  foregroundProbeTask_ = spawn(loop_, probeConnection(client, session), "chat handshake check");
}

void ProjectChatClient::refreshAfterResume() {
  refreshCurrentRoom();
  if (hostCache_.hasCompletedInitialSync) syncCatalog(false);
  if (room.get()) syncRoomIfNeeded(*room.get(), true);
}

Task<void> ProjectChatClient::reconnectAfterDelay(std::weak_ptr<ProjectChatClient> weak,
                                                  std::weak_ptr<RelaySession> session,
                                                  MonotonicTime start) {
  co_await sleepFor(co_await currentLoop(), kQuickResponseWait);
  const auto client = weak.lock();
  const auto link = session.lock();
  if (!client || !link || client->link_ != link) co_return;
  client->foregroundProbeTask_.reset();
  if (client->lastResponse_ >= start) co_return;
  // Nothing came back since the check began: the channel only looks alive.
  client->closePeerChannel(false, kReconnecting);
  client->ready.set(false);
  client->restartPeerConnection(true);
}

Task<void> ProjectChatClient::probeConnection(std::weak_ptr<ProjectChatClient> weak,
                                              std::weak_ptr<RelaySession> session) {
  co_await sleepFor(co_await currentLoop(), kHandshakeCheckDelay);
  const auto client = weak.lock();
  const auto link = session.lock();
  if (!client || !link || client->link_ != link || client->ready.get()) co_return;
  client->foregroundProbeTask_.reset();
  if (link->transport().ready() && !link->isReady()) link->begin(true);
}

// --- The background refresh ----------------------------------------------------------

Task<bool> ProjectChatClient::refreshInBackground(Seconds timeout) {
  if (!link_) co_return false;
  // The client is looked up again after every wait: its owner may let it go.
  const std::weak_ptr<ProjectChatClient> weak = weak_from_this();
  EventLoop& loop = loop_;
  backgroundSuspendedAt_.reset();
  peerReconnectAttempt_ = 0;
  const std::uint64_t generation = syncGeneration_;
  // A check still running from a return to the foreground would judge the
  // channel rebuilt here by a start before it, and rebuild it once more.
  cancelTask(foregroundProbeTask_);
  resumeConnection(true);
  const MonotonicTime deadline = after(timeout);
  std::optional<MonotonicTime> readySince;
  for (;;) {
    {
      // Not held across the wait.
      const auto client = weak.lock();
      if (!client) co_return false;
      if (loop.now() >= deadline) break;
      if (client->ready.get()) {
        if (!readySince) readySince = loop.now();
        const bool settled = client->isSyncSettled(readySince);
        const bool arrived = client->syncGeneration_ > generation;
        if (settled || (arrived && client->threadSyncRequests_.empty())) {
          client->flushPersistence();
          co_return true;
        }
      }
    }
    try {
      co_await sleepUntil(
          loop, loop.now() + std::chrono::round<MonotonicTime::duration>(kBackgroundRefreshPoll));
    } catch (const Cancelled&) {
      break;
    }
  }
  const auto client = weak.lock();
  if (!client) co_return false;
  client->flushPersistence();
  co_return client->syncGeneration_ > generation;
}

bool ProjectChatClient::isSyncSettled(std::optional<MonotonicTime> readySince) const {
  if (!readySince) return false;
  return loop_.now() >= *readySince + std::chrono::round<MonotonicTime::duration>(kSettledAfter) &&
         threadSyncRequests_.empty() && !catalogRequest_;
}

}  // namespace hx
