// Asking the computer for a thread's new turns or, with a cursor, an older
// page of its history, one request a thread at a time.

#include "remote/chat/project_chat_client.h"

namespace hx {

void ProjectChatClient::requestThreadSync(const CachedChatRoom& target,
                                          const std::string& projectID, const std::string& threadID,
                                          const std::optional<ChatHistoryCursor>& cursor) {
  if (initialSyncProgress->has_value()) return;
  if (const auto waiting = threadSyncRequests_.find(threadID);
      waiting != threadSyncRequests_.end() &&
      loop_.now() - waiting->second.started < kThreadSyncInterval) {
    if (cursor && !waiting->second.older) deferredOlderRoom_ = target.id;
    return;
  }
  ChatPacket sync{.kind = "syncThread"};
  sync.room = target.id;
  sync.project = projectID;
  sync.thread = threadID;
  sync.afterTurnID = target.lastSyncedTurnID;
  sync.sinceTimestampMs = target.lastSyncedTimestampMs;
  sync.historyHeadID = target.latestPageID;
  sync.pagedHistory = true;
  sync.supportsSyncTextParts = true;
  sync.historyCursor = cursor;
  threadSyncRequests_.insert_or_assign(threadID, ThreadRequest{.id = sync.request,
                                                               .started = loop_.now(),
                                                               .room = target.id,
                                                               .older = cursor.has_value()});
  partialSyncText_.erase(threadID);
  sendPacket(sync);
}

}  // namespace hx
