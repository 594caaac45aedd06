// The lists of threads the computer gives on request.

#include "remote/chat/project_chat_client.h"

namespace hx {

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

}  // namespace hx
