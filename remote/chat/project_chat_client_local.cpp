// The in-process connection: packets go to the owner's sender instead of a
// relay and a chat channel, with a refresh of the chat on screen while it
// lasts (ChatLocalRefresh).

#include "remote/chat/project_chat_client.h"

namespace hx {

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
  threadEdits_.resendPending();
  connection_.stopSupervision();
  localRefresh_.start();
}

}  // namespace hx
