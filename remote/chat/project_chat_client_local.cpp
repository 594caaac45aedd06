// The in-process connection: packets go to the owner's sender instead of a
// relay and a chat channel, with a refresh of the chat on screen while it
// lasts; and the voice mode the person picks.

#include "remote/chat/project_chat_client.h"

namespace hx {

namespace {

// How often the chat on screen is asked for anew over the in-process sender.
constexpr Seconds kLocalRefreshInterval{10};
constexpr Seconds kLiveStreamLocalRefreshInterval{25};

}  // namespace

void ProjectChatClient::connectLocal(const std::string& hostID,
                                     std::function<void(const ChatPacket&)> send) {
  registry_.flush();
  localSend = std::move(send);
  if (registry_.hostID() != hostID) {
    resetSessionState();
    models_.failRequest();
    registry_.bind(hostID);
    terminals_.setSupportsWindows(false);
    loadHostCache(hostID);
  }
  ready.set(true);
  status.set(std::string(ChatConnection::kConnected));
  flushPendingThreadEdits();
  connection_.stopSupervision();
  cancelTask(localRefresh_);
  localRefresh_ = spawn(loop_, periodicRefreshLoop(weak_from_this()), "chat local refresh");
}

Task<void> ProjectChatClient::periodicRefreshLoop(std::weak_ptr<ProjectChatClient> weak) {
  EventLoop& loop = co_await currentLoop();
  for (;;) {
    Seconds interval = kLocalRefreshInterval;
    if (const auto client = weak.lock(); client && client->supportsLiveStream.get()) {
      interval = kLiveStreamLocalRefreshInterval;
    }
    co_await sleepFor(loop, interval);
    const auto client = weak.lock();
    // Ends for good: only a new local connection starts it again.
    if (!client || !client->localSend || !client->ready.get()) co_return;
    client->refreshCurrentRoom();
  }
}

}  // namespace hx
