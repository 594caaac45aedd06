// The lists of threads the computer gives on request, and the archived
// threads the person restores.

#include <algorithm>

#include "remote/chat/project_chat_client.h"

namespace hx {

void ProjectChatClient::requestThreadHistory(const std::string& projectID) {
  if (!ready.get()) {
    notice.set(std::string(kMacIsOffline));
    return;
  }
  // Emptied first, so an answer for the previous project no longer matches.
  history.set({});
  historyProject.set(projectID);
  sendThreadsRequest(projectID);
}

void ProjectChatClient::requestDialThreads(const std::string& projectID) {
  // Offline the picker shows nothing, without a notice.
  dialThreads.set({});
  if (!ready.get()) return;
  dialThreadsProject.set(projectID);
  sendThreadsRequest(projectID);
}

void ProjectChatClient::requestArchivedThreads() {
  if (!ready.get()) {
    isLoadingArchivedThreads.set(false);
    return;
  }
  isLoadingArchivedThreads.set(true);
  ChatPacket list{.kind = "archivedThreadsList"};
  // A newer request replaces the id: only the latest answer is applied.
  archivedThreadsRequest_ = list.request;
  sendPacket(list);
}

void ProjectChatClient::unarchiveThread(const std::string& threadID) {
  if (!ready.get() || threadID.empty()) return;
  ChatPacket restore{.kind = "unarchiveThread"};
  restore.thread = threadID;
  unarchiveThreadRequest_ = restore.request;
  // The row goes at once; a refusal brings it back with a new list.
  dropArchivedThread(threadID);
  sendPacket(restore);
}

void ProjectChatClient::dropArchivedThread(const std::string& threadID) {
  if (std::ranges::none_of(archivedThreads.get(), [&](const ArchivedThreadSummary& summary) {
        return summary.threadID == threadID;
      })) {
    return;
  }
  archivedThreads.modify([&](std::vector<ArchivedThreadSummary>& list) {
    std::erase_if(list, [&](const ArchivedThreadSummary& s) { return s.threadID == threadID; });
  });
}

// --- Answers ----------------------------------------------------------------------------

void ProjectChatClient::onThreads(const ChatPacket& packet) {
  if (packet.project == historyProject.get()) {
    history.set(packet.choices.value_or(std::vector<ChatChoice>{}));
  }
  if (packet.project == dialThreadsProject.get()) {
    dialThreads.set(packet.choices.value_or(std::vector<ChatChoice>{}));
  }
}

void ProjectChatClient::onArchivedThreadsResult(const ChatPacket& packet) {
  if (archivedThreadsRequest_ != packet.request) return;
  archivedThreadsRequest_.reset();
  isLoadingArchivedThreads.set(false);
  archivedThreads.set(packet.archivedThreads.value_or(std::vector<ArchivedThreadSummary>{}));
}

void ProjectChatClient::onThreadUnarchived(const ChatPacket& packet) {
  if (unarchiveThreadRequest_ == packet.request) unarchiveThreadRequest_.reset();
  if (packet.thread && !packet.thread->empty()) {
    dropArchivedThread(*packet.thread);
    hostCache_.pendingDeletedThreadIDs.erase(*packet.thread);
  }
  toast.set(std::string(kChatRestored));
  if (hostCache_.hasCompletedInitialSync) syncCatalog(false);
}

}  // namespace hx
