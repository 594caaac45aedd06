#include "remote/chat/chat_thread_lists.h"

#include <algorithm>
#include <utility>

namespace hx {

ChatThreadLists::ChatThreadLists(Shown shown, Link link) : shown_(shown), link_(std::move(link)) {}

void ChatThreadLists::requestHistory(const std::string& projectID) {
  if (!link_.ready()) {
    shown_.notice.set(std::string(kMacIsOffline));
    return;
  }
  // Emptied first, so an answer for the previous project no longer matches.
  shown_.history.set({});
  shown_.historyProject.set(projectID);
  sendThreadsRequest(projectID);
}

void ChatThreadLists::requestDialThreads(const std::string& projectID) {
  // Offline the picker shows nothing, without a notice.
  shown_.dialThreads.set({});
  if (!link_.ready()) return;
  shown_.dialThreadsProject.set(projectID);
  sendThreadsRequest(projectID);
}

void ChatThreadLists::requestArchived() {
  if (!link_.ready()) {
    shown_.isLoadingArchivedThreads.set(false);
    return;
  }
  shown_.isLoadingArchivedThreads.set(true);
  ChatPacket list{.kind = "archivedThreadsList"};
  // A newer request replaces the id: only the latest answer is applied.
  archivedRequest_ = list.request;
  link_.send(list);
}

void ChatThreadLists::unarchive(const std::string& threadID) {
  if (!link_.ready() || threadID.empty()) return;
  ChatPacket restore{.kind = "unarchiveThread"};
  restore.thread = threadID;
  unarchiveRequest_ = restore.request;
  // The row goes at once; a refusal brings it back with a new list.
  dropArchived(threadID);
  link_.send(restore);
}

void ChatThreadLists::dropArchived(const std::string& threadID) {
  if (std::ranges::none_of(shown_.archivedThreads.get(), [&](const ArchivedThreadSummary& summary) {
        return summary.threadID == threadID;
      })) {
    return;
  }
  shown_.archivedThreads.modify([&](std::vector<ArchivedThreadSummary>& list) {
    std::erase_if(list, [&](const ArchivedThreadSummary& s) { return s.threadID == threadID; });
  });
}

void ChatThreadLists::sendThreadsRequest(const std::string& projectID) {
  ChatPacket threads{.kind = "threads"};
  threads.project = projectID;
  link_.send(threads);
}

void ChatThreadLists::catalogChanged(const std::optional<std::string>& projectID) {
  if (projectID) {
    if (projectID == shown_.historyProject.get() || projectID == shown_.dialThreadsProject.get()) {
      sendThreadsRequest(*projectID);
    }
    return;
  }
  if (shown_.historyProject.get()) sendThreadsRequest(*shown_.historyProject.get());
  if (shown_.dialThreadsProject.get()) sendThreadsRequest(*shown_.dialThreadsProject.get());
}

void ChatThreadLists::reset() {
  archivedRequest_.reset();
  unarchiveRequest_.reset();
}

// --- Answers ----------------------------------------------------------------------------

void ChatThreadLists::onThreads(const ChatPacket& packet) {
  if (packet.project == shown_.historyProject.get()) {
    shown_.history.set(packet.choices.value_or(std::vector<ChatChoice>{}));
  }
  if (packet.project == shown_.dialThreadsProject.get()) {
    shown_.dialThreads.set(packet.choices.value_or(std::vector<ChatChoice>{}));
  }
}

void ChatThreadLists::onArchivedResult(const ChatPacket& packet) {
  if (archivedRequest_ != packet.request) return;
  archivedRequest_.reset();
  shown_.isLoadingArchivedThreads.set(false);
  shown_.archivedThreads.set(packet.archivedThreads.value_or(std::vector<ArchivedThreadSummary>{}));
}

void ChatThreadLists::onUnarchived(const ChatPacket& packet) {
  if (unarchiveRequest_ == packet.request) unarchiveRequest_.reset();
  const bool named = packet.thread && !packet.thread->empty();
  if (named) dropArchived(*packet.thread);
  shown_.toast.set(std::string(kChatRestored));
  if (link_.restored) link_.restored(named ? packet.thread : std::nullopt);
}

bool ChatThreadLists::answerError(const ChatPacket& packet) {
  if (archivedRequest_ == packet.request) {
    archivedRequest_.reset();
    shown_.isLoadingArchivedThreads.set(false);
    shown_.toast.set(packet.text);
    return true;
  }
  if (unarchiveRequest_ == packet.request) {
    unarchiveRequest_.reset();
    shown_.toast.set(packet.text);
    // Brings back the row the restore took away at once.
    requestArchived();
    return true;
  }
  return false;
}

}  // namespace hx
