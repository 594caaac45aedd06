// The dispatcher: every packet a device sends on its current chat channel,
// routed by its kind (exact text) to the code that owns it. It keeps no state
// of its own, never answers with an error, and drops a packet whose checks
// fail without a word; only the replies of the table below go out from here.

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "core/chat/chat_packet_kinds.h"
#include "host/chat/project_chat_host.h"

namespace hx::chat {

namespace {

bool isNonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// A message text a room takes: some text, at most maxTextBytes of UTF-8.
bool isAcceptableText(const std::optional<std::string>& text) {
  return isNonEmpty(text) && text->size() <= ProjectChatHost::maxTextBytes;
}

// The first word of the text, words split at white space (line breaks too).
std::string_view firstWord(std::string_view text) {
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  const auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
  const auto end = std::find_if(begin, text.end(), isSpace);
  return {begin, end};
}

ChatLine userLine(const Uuid& id, const std::string& text, WallTime now, std::optional<std::string> turnID) {
  ChatLine line{.id = id, .role = "user", .text = text, .date = now};
  line.origin = MessageOrigin::client;
  line.codexTurnID = std::move(turnID);
  return line;
}

}  // namespace

const std::map<std::string_view, ProjectChatHost::PacketHandler>& ProjectChatHost::packetHandlers() {
  static const std::map<std::string_view, PacketHandler> handlers = {
      {"approvalAnswer", &ProjectChatHost::onApprovalAnswer},
      {"gitOperation", &ProjectChatHost::onGitOperation},
      {"modelConfigRead", &ProjectChatHost::onModelConfig},
      {"modelConfigSet", &ProjectChatHost::onModelConfig},
      {"ping", &ProjectChatHost::onPing},
      {"fileSignal", &ProjectChatHost::onFileSignal},
      {"shellOpen", &ProjectChatHost::onShellOpen},
      {"shellExec", &ProjectChatHost::onShellExec},
      {"shellReset", &ProjectChatHost::onShellReset},
      {"shellClose", &ProjectChatHost::onShellClose},
      {"lineAck", &ProjectChatHost::onLineAck},
      {"catalog", &ProjectChatHost::onCatalog},
      {"syncCatalog", &ProjectChatHost::onSyncCatalog},
      {"syncThread", &ProjectChatHost::onSyncThread},
      {"renameThread", &ProjectChatHost::onRenameThread},
      {"deleteThread", &ProjectChatHost::onDeleteThread},
      {"archiveThread", &ProjectChatHost::onDeleteThread},
      {"archivedThreadsList", &ProjectChatHost::onArchivedThreadsList},
      {"unarchiveThread", &ProjectChatHost::onUnarchiveThread},
      {"threads", &ProjectChatHost::onThreads},
      {"open", &ProjectChatHost::onOpen},
      {"text", &ProjectChatHost::onText},
      {"steerTurn", &ProjectChatHost::onSteerTurn},
      {"interruptTurn", &ProjectChatHost::onInterruptTurn},
      {"queueAction", &ProjectChatHost::onQueueAction},
      {"slashAction", &ProjectChatHost::onSlashAction},
      {"callStatus", &ProjectChatHost::onVoicePacket},
      {"dial", &ProjectChatHost::onVoicePacket},
      {"offer", &ProjectChatHost::onVoicePacket},
      {"voiceICE", &ProjectChatHost::onVoicePacket},
      {"connected", &ProjectChatHost::onVoicePacket},
      {"end", &ProjectChatHost::onVoicePacket},
  };
  return handlers;
}

void ProjectChatHost::handlePacket(const ChatPacket& packet, const std::string& deviceID) {
  const auto& handlers = packetHandlers();
  const auto it = handlers.find(packet.kind);
  if (it != handlers.end()) (this->*(it->second))(packet, deviceID);
}

// --- Answered here ------------------------------------------------------------

void ProjectChatHost::onPing(const ChatPacket& packet, const std::string& deviceID) {
  ChatPacket pong{.kind = "pong"};
  pong.room = packet.room;
  pong.thread = packet.thread;
  if (isNonEmpty(packet.thread)) {
    // A failed read of Codex's state counts as no time.
    std::optional<std::int64_t> updated;
    try {
      updated = StudioCodexCatalog(codexHome_).threadUpdatedAtMs(*packet.thread);
    } catch (const std::exception&) {
    }
    if (updated) {
      pong.remoteUpdatedAtMs = updated;
      if (!packet.remoteUpdatedAtMs || *packet.remoteUpdatedAtMs < *updated) pong.hasThreadUpdate = true;
    }
  }
  send(pong, deviceID);
}

void ProjectChatHost::onApprovalAnswer(const ChatPacket& packet, const std::string& deviceID) {
  // Only a device the approval was shown to may answer it: a paired device
  // outside the room must not approve a command it never saw.
  const auto it = approvalRecipients_.find(packet.request);
  if (it == approvalRecipients_.end() || !it->second.contains(deviceID)) return;
  broker_->answerApproval(packet.request, packet.approvalDecision, packet.accepted, packet.questionAnswers);
}

void ProjectChatHost::onFileSignal(const ChatPacket& packet, const std::string& deviceID) {
  if (!packet.text || files_ == nullptr) return;
  files_->receiveFallbackSignal(*packet.text, deviceID);
}

void ProjectChatHost::closeShell(const ShellKey& key) {
  const auto it = shells_.find(key);
  if (it == shells_.end()) return;
  const std::shared_ptr<StudioChatShell> shell = std::move(it->second);
  shells_.erase(it);
  if (shell) shell->close();
}

void ProjectChatHost::onShellOpen(const ChatPacket& packet, const std::string& deviceID) {
  workspace_->openShell(packet.project, ShellKey{.device = deviceID, .window = packet.terminalID}, std::nullopt);
}

void ProjectChatHost::onShellExec(const ChatPacket& packet, const std::string& deviceID) {
  workspace_->handleShellExec(packet.request, packet.project, packet.text.value_or(""),
                              ShellKey{.device = deviceID, .window = packet.terminalID});
}

// Restarts the terminal in the folder it had reached.
void ProjectChatHost::onShellReset(const ChatPacket& packet, const std::string& deviceID) {
  const ShellKey key{.device = deviceID, .window = packet.terminalID};
  std::optional<std::filesystem::path> folder;
  if (const auto it = shells_.find(key); it != shells_.end() && it->second) folder = it->second->currentDirectory();
  closeShell(key);
  workspace_->openShell(packet.project, key, folder);
}

void ProjectChatHost::onShellClose(const ChatPacket& packet, const std::string& deviceID) {
  closeShell(ShellKey{.device = deviceID, .window = packet.terminalID});
  if (!packet.terminalID) return;
  const Uuid window = *packet.terminalID;
  // The device's entry stays, even empty: only acknowledgements remove it.
  if (const auto it = pendingDeliveries_.find(deviceID); it != pendingDeliveries_.end()) {
    std::erase_if(it->second, [&](const ChatPacket& p) { return p.terminalID == window; });
  }
  ChatPacket closed{.kind = "shellClosed"};
  closed.terminalID = window;
  send(closed, deviceID);
}

void ProjectChatHost::onLineAck(const ChatPacket& packet, const std::string& deviceID) {
  acknowledge(deviceID, packet.request);
}

// The device asks for the project list and tells which terminal windows it
// still shows: the others' shells and queued output go.
void ProjectChatHost::onCatalog(const ChatPacket& packet, const std::string& deviceID) {
  if (packet.terminalIDs) {
    const std::set<Uuid> shown(packet.terminalIDs->begin(), packet.terminalIDs->end());
    std::vector<ShellKey> keys;
    for (const auto& [key, shell] : shells_) keys.push_back(key);
    for (const ShellKey& key : keys) {
      if (key.device == deviceID && (!key.window || !shown.contains(*key.window))) closeShell(key);
    }
    if (const auto it = pendingDeliveries_.find(deviceID); it != pendingDeliveries_.end()) {
      std::erase_if(it->second, [&](const ChatPacket& p) { return p.terminalID && !shown.contains(*p.terminalID); });
    }
  }
  reloadCatalogFromCodexState();
  workspace_->sendCatalog(deviceID);
  if (packet.workspaceTools == true) workspace_->addWorkspaceDevice(deviceID);
}

// --- Routed to the workspace side -----------------------------------------------

void ProjectChatHost::onSyncCatalog(const ChatPacket& packet, const std::string& deviceID) {
  workspace_->handleSyncCatalog(packet, deviceID);
}
void ProjectChatHost::onSyncThread(const ChatPacket& packet, const std::string& deviceID) {
  workspace_->handleSyncThread(packet, deviceID);
}
void ProjectChatHost::onRenameThread(const ChatPacket& packet, const std::string& deviceID) {
  workspace_->handleRenameThread(packet, deviceID);
}
void ProjectChatHost::onDeleteThread(const ChatPacket& packet, const std::string& deviceID) {
  workspace_->handleDeleteThread(packet, deviceID);
}
void ProjectChatHost::onArchivedThreadsList(const ChatPacket& packet, const std::string& deviceID) {
  workspace_->handleArchivedThreadsList(packet, deviceID);
}
void ProjectChatHost::onUnarchiveThread(const ChatPacket& packet, const std::string& deviceID) {
  workspace_->handleUnarchiveThread(packet, deviceID);
}
void ProjectChatHost::onModelConfig(const ChatPacket& packet, const std::string& deviceID) {
  workspace_->handleModelConfigSet(packet, deviceID);
}
void ProjectChatHost::onGitOperation(const ChatPacket& packet, const std::string& deviceID) {
  workspace_->handleGitOperation(packet, deviceID);
}

void ProjectChatHost::onThreads(const ChatPacket& packet, const std::string& deviceID) {
  if (!packet.project) return;
  const auto it = catalog_.find(*packet.project);
  if (it == catalog_.end()) return;
  workspace_->listProjectThreads(it->second, *packet.project, deviceID);
}

void ProjectChatHost::onVoicePacket(const ChatPacket& packet, const std::string& deviceID) {
  if (voice_) voice_->handlePacket(packet, deviceID);
}

// --- Rooms and turns --------------------------------------------------------------

void ProjectChatHost::onOpen(const ChatPacket& packet, const std::string& deviceID) {
  Uuid roomID = packet.room.value_or(packet.request);
  bool found = false;
  // A thread the device already has a room for reopens that room, whatever
  // room id the packet carries.
  if (packet.thread) {
    for (const auto& [id, room] : rooms_) {
      if (roomMatchesOpenRequest(room, *packet.thread, packet, deviceID)) {
        roomID = id;
        found = true;
        break;
      }
    }
  }
  if (found || rooms_.contains(roomID) || packet.room) {
    openRoom(packet, std::nullopt, roomID, deviceID);
    return;
  }
  if (packet.project && isNonEmpty(packet.thread)) {
    if (const auto it = catalog_.find(*packet.project); it != catalog_.end()) {
      workspace_->openThreadRoom(it->second, packet, roomID, *packet.thread, deviceID);
      return;
    }
  }
  openRoom(packet, std::nullopt, roomID, deviceID);
}

void ProjectChatHost::onText(const ChatPacket& packet, const std::string& deviceID) {
  if (!packet.room) return;
  const Uuid roomID = *packet.room;
  // A repeat of a message already taken is only acknowledged again. The id
  // is recorded once the message passes its checks, so that one dropped for
  // a passing reason (its project not in the catalog yet) is taken when the
  // device sends it again.
  if (std::ranges::find(processedRequests_, packet.request) != processedRequests_.end()) {
    send(ChatPacket{.kind = "ack", .request = packet.request}, deviceID);
    return;
  }
  // The device is a member from here on, even when a later check fails.
  const std::optional<ActiveRoom> room =
      joinOrCreateRoom(roomID, packet.project, packet.thread, deviceID, std::nullopt);
  if (!room || !isAcceptableText(packet.text)) return;
  const auto project = catalog_.find(room->project);
  if (project == catalog_.end()) return;
  registerRequest(packet.request);
  send(ChatPacket{.kind = "ack", .request = packet.request}, deviceID);
  const std::string& text = *packet.text;
  broadcastLineToThreadRooms(userLine(packet.request, text, loop_.wallNow(), std::nullopt), roomID, deviceID);

  if (const std::optional<ChatCall> call = activeCall(roomID)) {
    // While a call runs, typed text goes to the call or nowhere.
    if (voice_ && voice_->sendUserText(call->id, text)) return;
    ChatLine notice{.id = Uuid::random(), .role = "system", .text = "Call is connecting.", .date = loop_.wallNow()};
    broadcastLine(notice, roomID, std::nullopt, std::nullopt);
    return;
  }
  if (firstWord(text) == "/project") {
    workspace_->sendCatalog(deviceID);
    return;
  }
  const ActiveRoom current = rooms_.contains(roomID) ? rooms_.at(roomID) : *room;
  submitText(roomID, current.project, current.cwdOverride.value_or(project->second.directory), text, {}, {},
             packet.request, deviceID);
}

void ProjectChatHost::onSteerTurn(const ChatPacket& packet, const std::string& deviceID) {
  if (!packet.room) return;
  const Uuid roomID = *packet.room;
  const std::optional<ActiveRoom> room =
      joinOrCreateRoom(roomID, packet.project, packet.thread, deviceID, std::nullopt);
  if (!room || !isAcceptableText(packet.text)) return;
  const auto project = catalog_.find(room->project);
  if (project == catalog_.end()) return;
  const Uuid steerID = packet.clientMessageID.value_or(packet.request);
  ChatPacket ack{.kind = "ack", .request = steerID};
  ack.room = roomID;
  send(ack, deviceID);
  const std::string& text = *packet.text;
  broadcastLineToThreadRooms(userLine(steerID, text, loop_.wallNow(), packet.turnID), roomID, deviceID);

  const ActiveRoom current = rooms_.contains(roomID) ? rooms_.at(roomID) : *room;
  if (current.hasThread()) {
    launch("chat steer", steerRunningTurn, *current.thread, packet, text, steerID, roomID);
    return;
  }
  // No thread yet: the steer is the room's first message.
  submitText(roomID, current.project, current.cwdOverride.value_or(project->second.directory), text, {}, {}, steerID,
             deviceID);
}

void ProjectChatHost::onInterruptTurn(const ChatPacket& packet, const std::string& deviceID) {
  (void)deviceID;
  if (!packet.room) return;
  const auto room = rooms_.find(*packet.room);
  if (room == rooms_.end()) return;
  // An empty thread in the packet is not replaced by the room's.
  const std::optional<std::string> thread = packet.thread ? packet.thread : room->second.thread;
  if (!isNonEmpty(thread)) return;
  launch("chat interrupt", interruptRunningTurn, *thread, packet, *packet.room);
}

void ProjectChatHost::onQueueAction(const ChatPacket& packet, const std::string& deviceID) {
  (void)deviceID;
  if (!packet.room) return;
  const auto room = rooms_.find(*packet.room);
  if (room == rooms_.end() || !packet.queueAction) return;
  const std::optional<std::string> thread = packet.thread ? packet.thread : room->second.thread;
  if (!isNonEmpty(thread)) return;
  launch("chat queue action", applyQueueAction, *thread, *packet.queueAction, *packet.room);
}

void ProjectChatHost::onSlashAction(const ChatPacket& packet, const std::string& deviceID) {
  if (!packet.room) return;
  const std::optional<ActiveRoom> room =
      joinOrCreateRoom(*packet.room, packet.project, packet.thread, deviceID, std::nullopt);
  if (!room || !packet.slashAction) return;
  const auto project = catalog_.find(room->project);
  if (project == catalog_.end()) return;
  performSlashAction(*packet.slashAction, *packet.room, *room, project->second, deviceID);
}

}  // namespace hx::chat
