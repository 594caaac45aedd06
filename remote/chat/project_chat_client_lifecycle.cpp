// The application moving between foreground and background: holding back
// reconnects while suspended, checking or rebuilding the connection on the
// return, and the bounded refresh a background opportunity allows.

#include "remote/chat/project_chat_client.h"

namespace hx {

namespace {

// How often the background refresh looks, and how long a connection must
// have been ready with nothing outstanding to count as settled.
constexpr Seconds kBackgroundRefreshPoll{0.15};
constexpr Seconds kSettledAfter{1.5};

}  // namespace

void ProjectChatClient::didEnterBackground() {
  isInBackground_ = true;
  backgroundedAt_ = loop_.now();
  connection_.enterBackground();
  registry_.flush();
}

void ProjectChatClient::willSuspendInBackground() {
  connection_.suspend();
  registry_.flush();
}

void ProjectChatClient::willEnterForeground() {
  isInBackground_ = false;
  backgroundedAt_.reset();
  const bool wasSuspended = connection_.enterForeground();
  resumeConnection(wasSuspended);
  if (registry_.hostID() && !registry_.index().hasCompletedInitialSync) {
    sync_.offerAgain();
    if (initialSyncProgress->has_value()) return;
    if (ready.get()) return sync_.presentInitialSyncSelection(!receivedFullCatalog.get());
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
  connection_.resume(force);
}

void ProjectChatClient::refreshAfterResume() {
  refreshCurrentRoom();
  if (registry_.index().hasCompletedInitialSync) sync_.syncCatalog(false);
  if (room.get()) sync_.syncRoomIfNeeded(*room.get(), true);
}

// --- The background refresh ----------------------------------------------------------

Task<bool> ProjectChatClient::refreshInBackground(Seconds timeout) {
  if (!connection_.hasSession()) co_return false;
  // The client is looked up again after every wait: its owner may let it go.
  const std::weak_ptr<ProjectChatClient> weak = weak_from_this();
  EventLoop& loop = loop_;
  const std::uint64_t generation = syncGeneration_;
  connection_.prepareRefresh();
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
        if (settled || (arrived && client->pages_.idle())) {
          client->registry_.flush();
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
  client->registry_.flush();
  co_return client->syncGeneration_ > generation;
}

bool ProjectChatClient::isSyncSettled(std::optional<MonotonicTime> readySince) const {
  if (!readySince) return false;
  return loop_.now() >= *readySince + std::chrono::round<MonotonicTime::duration>(kSettledAfter) &&
         pages_.idle() && !sync_.awaitsCatalog();
}

}  // namespace hx
