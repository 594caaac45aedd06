// A device's request for a thread's history ("syncThread"): the room and
// catalog bookkeeping that happens at once, the history task that finds the
// cheapest source of the thread's snapshot, and the short-lived snapshot
// cache that spares the broker a whole-thread read when a device asks again.

#include <exception>
#include <utility>

#include "host/chat/project_chat_host.h"
#include "host/codex/shared/codex_shared_server_paths.h"
#include "platform/runtime/cancel.h"

namespace hx::chat {

void ProjectChatHost::handleSyncThread(const ChatPacket& packet, const std::string& deviceID) {
  if (!packet.thread || packet.thread->empty()) return;
  const std::string threadID = *packet.thread;

  std::optional<std::string> projectID = packet.project;
  if (!projectID && packet.room) {
    if (const auto room = rooms_.find(*packet.room); room != rooms_.end()) projectID = room->second.project;
  }
  // A project the catalog has not seen yet (made in Codex since the last
  // read): read Codex's state once more. A failed read keeps the catalog.
  if (projectID && !catalog_.contains(*projectID)) reloadCatalogFromCodexState();
  // Joins the room when it is of this project and unbound or bound to this
  // thread; makes it when it is new and the project is known.
  if (packet.room && projectID) joinOrCreateRoom(*packet.room, projectID, threadID, deviceID, std::nullopt);

  const auto channel = peerChannels_.find(deviceID);
  HistoryTask task{
      .request = packet,
      .deviceID = deviceID,
      .channel = channel == peerChannels_.end() ? nullptr : channel->second,
      .projectID = projectID,
      .folder = (projectID ? projectDirectory(*projectID) : std::nullopt)
                    .value_or(CodexSharedServerPaths::userHomeFolder()),
      .read = HistoryRead{.pagedHistory = packet.pagedHistory == true,
                          .threadID = threadID,
                          .historyCursor = packet.historyCursor,
                          .historyHeadID = packet.historyHeadID,
                          .afterTurnID = packet.afterTurnID,
                          .includeChanges = workspaceDevices_.contains(deviceID),
                          .sinceTimestampMs = packet.sinceTimestampMs},
  };
  spawn(loop_, syncThreadHistory(weak_from_this(), std::move(task)), "chat history of " + threadID);
}

bool ProjectChatHost::isHistoryChannel(const HistoryTask& task) const {
  return task.channel != nullptr && isCurrent(task.deviceID, task.channel.get());
}

Task<void> ProjectChatHost::syncThreadHistory(std::weak_ptr<ProjectChatHost> host, HistoryTask task) {
  std::filesystem::path codexHome;
  if (const auto self = host.lock()) {
    codexHome = self->codexHome_;
  } else {
    co_return;
  }
  const std::string& threadID = task.read.threadID;
  Task<std::optional<std::int64_t>> stampRead = loadThreadUpdatedAtMs(codexHome, threadID);
  const std::optional<std::int64_t> stamp = co_await std::move(stampRead);

  // Kept across the broker's read, whatever the host does meanwhile.
  const std::shared_ptr<ProjectChatBroker> broker = brokerOf(host);
  std::optional<StudioCLIThreadSnapshot> snapshot;
  {
    const auto self = host.lock();
    if (!self || !self->isHistoryChannel(task)) co_return;
    snapshot = self->cachedThreadSnapshot(threadID, task.read.includeChanges, stamp);
  }
  if (!snapshot) {
    try {
      Task<StudioCLIThreadSnapshot> read = broker->readThreadHistory(threadID, task.read.includeChanges);
      snapshot = co_await std::move(read);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
      // The one-off read below takes over.
      snapshot.reset();
    }
    if (snapshot) {
      if (const auto self = host.lock()) self->storeThreadSnapshot(*snapshot, threadID, task.read.includeChanges, stamp);
    }
  }

  std::optional<StudioCLIThreadSnapshot> result;
  std::optional<StudioCLI::Options> fetchClient;
  EventLoop* loop = nullptr;
  {
    const auto self = host.lock();
    if (!self || !self->isHistoryChannel(task)) co_return;
    if (snapshot && !task.read.pagedHistory) {
      result = std::move(snapshot);
    } else if (snapshot) {
      // A page cut from the whole thread at hand; a cursor it does not hold
      // is looked up in Codex below.
      result = StudioThreadItems::buildHistoryPage(*snapshot, threadID, task.read.historyCursor,
                                                   task.read.historyHeadID, task.read.afterTurnID);
    }
    if (!result) {
      if (const std::optional<std::string> cli = self->codexCLIPath_()) {
        fetchClient = self->codexClientOptions(*cli, task.folder);
        loop = &self->loop_;
      }
    }
  }
  if (fetchClient) {
    Task<std::optional<StudioCLIThreadSnapshot>> fetch = fetchThreadSnapshot(*loop, *fetchClient, task.read);
    result = co_await std::move(fetch);
  }
  Task<void> delivery = deliverThreadHistory(host, std::move(task), std::move(result), stamp);
  co_await std::move(delivery);
}

std::optional<StudioCLIThreadSnapshot> ProjectChatHost::cachedThreadSnapshot(const std::string& threadID,
                                                                             bool includeChanges,
                                                                             std::optional<std::int64_t> updatedAtMs) {
  // A running turn changes the thread with every event.
  if (broker_->runningThreadIDs().contains(threadID)) return std::nullopt;
  const auto it = threadSnapshotCache_.find(ThreadSnapshotCacheKey{.threadID = threadID, .includeChanges = includeChanges});
  if (it == threadSnapshotCache_.end()) return std::nullopt;
  if (loop_.now() - it->second.cachedAt >= threadSnapshotLifetime) {
    threadSnapshotCache_.erase(it);
    return std::nullopt;
  }
  if (!updatedAtMs || !it->second.catalogUpdatedAtMs || *updatedAtMs != *it->second.catalogUpdatedAtMs) {
    return std::nullopt;
  }
  return it->second.snapshot;
}

void ProjectChatHost::storeThreadSnapshot(StudioCLIThreadSnapshot snapshot, const std::string& threadID,
                                          bool includeChanges, std::optional<std::int64_t> updatedAtMs) {
  if (broker_->runningThreadIDs().contains(threadID)) return;
  threadSnapshotCache_[ThreadSnapshotCacheKey{.threadID = threadID, .includeChanges = includeChanges}] =
      CachedThreadSnapshot{.catalogUpdatedAtMs = updatedAtMs, .snapshot = std::move(snapshot), .cachedAt = loop_.now()};
  if (threadSnapshotCache_.size() <= maxCachedThreadSnapshots) return;
  auto oldest = threadSnapshotCache_.begin();
  for (auto it = threadSnapshotCache_.begin(); it != threadSnapshotCache_.end(); ++it) {
    if (it->second.cachedAt < oldest->second.cachedAt) oldest = it;
  }
  threadSnapshotCache_.erase(oldest);
}

std::optional<std::filesystem::path> ProjectChatHost::projectDirectory(const std::string& projectID) const {
  const auto it = catalog_.find(projectID);
  if (it == catalog_.end()) return std::nullopt;
  return it->second.directory;
}

StudioCLI::Options ProjectChatHost::codexClientOptions(const std::string& cliPath,
                                                       const std::filesystem::path& folder) const {
  StudioCLI::Options options{.cliPath = cliPath, .directory = folder.string(), .helperPath = shellHelper_.string()};
  // The update stamps the snapshot carries come from the same Codex home as
  // the host's own reads.
  options.historySources.threadUpdatedAtMs = [home = codexHome_](std::string_view threadID) {
    return StudioCodexCatalog(home).threadUpdatedAtMs(threadID);
  };
  return options;
}

}  // namespace hx::chat
