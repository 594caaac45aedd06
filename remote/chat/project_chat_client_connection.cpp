// The client's side of the connection: connecting and disconnecting, what an
// open channel sends, and the one send path of the client. The connection
// itself is ChatConnection.

#include <utility>
#include <vector>

#include "core/protocol/computer_wording.h"
#include "platform/runtime/log.h"
#include "remote/chat/project_chat_client.h"

namespace hx {

namespace {

const Logger connectLog("chat");
constexpr const char* kEndTheCallFirst = "End the call first.";

}  // namespace

// --- Connect and disconnect ------------------------------------------------------

void ProjectChatClient::connect(const std::optional<RelayCredentials>& credentials) {
  // A call never blocks a disconnect, nor a connect to the Mac of the call.
  if (callID->has_value() && credentials &&
      (!connection_.hasSession() || connection_.peerID() != credentials->device.hostID)) {
    notice.set(kEndTheCallFirst);
    return;
  }
  // The same computer paired again comes with a new relay address or a new
  // key: the running connection signs in with the old ones, so it goes.
  if (credentials && connection_.runsFor(*credentials)) {
    if (!registry_.index().hasCompletedInitialSync) {
      sync_.offerAgain();
      sync_.presentInitialSyncSelection(true);
    }
    return;
  }
  tearDownConnection();
  if (!credentials || !credentials->hostPublicKey) return resetToNoMac();

  const std::string hostID = credentials->device.hostID;
  connectLog.info("connecting to computer " + hostID);
  terminals_.setSupportsWindows(false);
  registry_.bind(hostID);
  loadHostCache(hostID);
  connection_.start(*credentials);
}

// The old channel closes first: its closed handling runs once for the old
// link, and what it schedules is cleared before the new connection starts.
void ProjectChatClient::tearDownConnection() {
  // Written under the computer they belong to.
  registry_.flush();
  // Those of this computer's packets go out on its own channel.
  sendAcknowledgements();
  calls_.stopDialTimeout();
  connection_.stop();
  localRefresh_.stop();
  sending_.outbox().clear();
  registry_.dropWaitingAcks();
  tailscaleRecommended.set(false);
  ready.set(false);
  models_.resetProbe();
  codexMissing.set(false);
  // The call ends with its connection, and its audio with it: a peer left
  // running would keep the audio's one call and turn the next one away.
  if (const auto call = callID.get(); call && callAudio) callAudio->localHangup(*call);
  callID.set(std::nullopt);
  callState.set("");
  opening_.reset();
}

void ProjectChatClient::resetToNoMac() {
  modelConfig.set({});
  registry_.unbind();
  projects.set({});
  rooms.set({});
  room.set(std::nullopt);
  project.set(std::nullopt);
  thread.set(std::nullopt);
  lines.set({});
  draft.set("");
  scrollID.set(std::nullopt);
  projectGroups.set({});
  syncCandidateNodes.set({});
  showSyncSelectionSheet.set(false);
  status.set(std::string(ComputerWording::chooseOne));
}

// --- The channel open ------------------------------------------------------------------

void ProjectChatClient::channelDidOpen(const std::string& hostID) {
  pages_.forgetRequests();
  terminals_.sendClosesOnOpen(hostID);
  // A copy: the outbox changes only on the host's acknowledgements.
  for (const ChatPacket& packet : std::vector<ChatPacket>(sending_.outbox().packets()))
    sendPacket(packet);
  if (callID->has_value()) {
    ChatPacket callStatus{.kind = "callStatus"};
    callStatus.call = callID.get();
    sendPacket(callStatus);
  }
  // Asks for the projects and tells the computer this device uses its
  // workspace tools (git, shells, a message's files).
  ChatPacket catalog{.kind = "catalog"};
  catalog.workspaceTools = true;
  catalog.terminalIDs = terminals_.windowIDs(hostID);
  sendPacket(catalog);
  threadEdits_.resendPending();
  if (didConnect) didConnect();
  if (!registry_.index().hasCompletedInitialSync) sync_.offerAgain();
  sync_.syncCatalog(!registry_.index().hasCompletedInitialSync);
  if (room.get()) sync_.syncRoomIfNeeded(*room.get(), true);
}

// --- Sending -----------------------------------------------------------------------------

bool ProjectChatClient::sendPacket(const ChatPacket& packet) {
  if (!ready.get()) return false;
  if (localSend) {
    localSend(packet);
    return true;
  }
  return connection_.send(packet);
}

void ProjectChatClient::acknowledge(const Uuid& request) {
  outgoingAcks_.push_back(request);
  if (std::exchange(acksPosted_, true)) return;
  loop_.post([weak = weak_from_this()] {
    if (const auto client = weak.lock()) client->sendAcknowledgements();
  });
}

void ProjectChatClient::sendAcknowledgements() {
  acksPosted_ = false;
  const std::vector<Uuid> requests = std::exchange(outgoingAcks_, {});
  if (!ready.get()) return;
  for (const Uuid& request : requests) {
    if (localSend) {
      localSend(ChatPacket{.kind = "lineAck", .request = request});
    } else if (!connection_.sendText(ChatPacket::compactLineAck(request))) {
      return;
    }
  }
}

}  // namespace hx
