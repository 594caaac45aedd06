// Rooms as devices open them: the "opened" reply (or the hand-off to the
// history load or to a new worktree), attaching the room's Codex thread
// afterwards, and bringing a device up to date with a running turn.

#include <utility>

#include "host/chat/project_chat_host.h"

namespace hx::chat {

namespace {

// A packet about the room's thread, for one device.
ChatPacket threadPacket(std::string kind, const Uuid& roomID, const std::string& project, const std::string& thread) {
  ChatPacket p{.kind = std::move(kind)};
  p.room = roomID;
  p.project = project;
  p.thread = thread;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> ProjectChatHost::workingFolder(const ActiveRoom& room) const {
  if (room.cwdOverride) return room.cwdOverride;
  const auto it = catalog_.find(room.project);
  if (it == catalog_.end()) return std::nullopt;
  return it->second.directory;
}

void ProjectChatHost::openRoom(const ChatPacket& packet, const std::optional<std::string>& name, const Uuid& roomID,
                               const std::string& deviceID) {
  const std::optional<ActiveRoom> room = joinOrCreateRoom(roomID, packet.project, packet.thread, deviceID, name);
  if (!room) return;
  const auto project = catalog_.find(room->project);
  if (packet.worktreeBranch && project != catalog_.end()) {
    workspace_->openRoomInWorktree(project->second, *packet.worktreeBranch, roomID, packet.request, deviceID);
    return;
  }
  const std::optional<std::filesystem::path> folder = workingFolder(*room);
  if (packet.cursor == 0 && room->hasThread() && !activeCall(roomID) && project != catalog_.end()) {
    openRoomWithHistory(roomID, *room->thread, *folder, packet.request, deviceID);
    return;
  }
  ChatPacket opened{.kind = "opened", .request = packet.request};
  opened.room = roomID;
  opened.project = room->project;
  opened.text = room->name;
  opened.thread = room->thread;
  if (room->hasThread()) {
    opened.threadSettings = broker_->liveSettings(*room->thread);
    std::vector<ChatQueuedSubmissionItem> queue = broker_->visibleQueue(*room->thread);
    if (!queue.empty()) opened.queueItems = std::move(queue);
  }
  send(opened, deviceID);
  if (room->hasThread() && project != catalog_.end()) {
    launch("chat attach thread", attachOpenedThread, *room->thread, *folder, roomID, *room, deviceID);
  }
}

void ProjectChatHost::openRoomWithHistory(const Uuid& roomID, const std::string& threadID,
                                          const std::filesystem::path& folder, const Uuid& request,
                                          const std::string& deviceID) {
  if (const std::optional<std::string> cli = codexCLIPath_()) {
    workspace_->openRoomHistory(*cli, folder, threadID, roomID, request, deviceID);
    return;
  }
  // Without the Codex CLI no history can be read: the room as it is.
  const auto it = rooms_.find(roomID);
  if (it == rooms_.end() || !it->second.members.contains(deviceID)) return;
  ChatPacket opened{.kind = "opened", .request = request};
  opened.room = roomID;
  opened.project = it->second.project;
  opened.text = it->second.name;
  opened.thread = it->second.thread;
  send(opened, deviceID);
}

Task<void> ProjectChatHost::attachOpenedThread(std::weak_ptr<ProjectChatHost> host, std::string threadID,
                                               std::filesystem::path folder, Uuid roomID, ActiveRoom room,
                                               std::string deviceID) {
  const std::shared_ptr<ProjectChatBroker> broker = brokerOf(host);
  if (!broker) co_return;
  const ProjectChatBroker::OpenedThread opened = co_await broker->openThread(threadID, folder);
  const auto self = host.lock();
  if (!self) co_return;
  const auto packet = [&](std::string kind) { return threadPacket(std::move(kind), roomID, room.project, threadID); };
  if (opened.settings) {
    ChatPacket settings = packet("threadSettingsChanged");
    settings.threadSettings = opened.settings;
    self->send(settings, deviceID);
  }
  ChatPacket queue = packet("queueUpdated");
  queue.queueItems = opened.queue;
  self->send(queue, deviceID);
  self->publishTurnState(roomID, threadID, deviceID);
}

void ProjectChatHost::publishTurnState(const Uuid& roomID, const std::string& threadID, const std::string& deviceID) {
  const auto it = rooms_.find(roomID);
  if (it == rooms_.end() || !it->second.members.contains(deviceID)) return;
  const ActiveRoom room = it->second;
  const auto packet = [&](std::string kind) { return threadPacket(std::move(kind), roomID, room.project, threadID); };
  if (const std::optional<ProjectChatBroker::ActiveTurnSnapshot> turn = broker_->activeTurnSnapshot(threadID)) {
    ChatPacket state = packet("turnStateChanged");
    state.turnID = turn->turnID;
    state.threadSettings = broker_->liveSettings(threadID);
    send(state, deviceID);
    for (const ChatTurnTrace& trace : turn->traces) {
      ChatPacket traced = packet("traceUpdated");
      traced.text = room.name;
      traced.turnID = trace.turnID;
      traced.turnTrace = trace;
      send(traced, deviceID);
    }
    for (const auto& entry : turn->assistantMessages) {
      if (entry.text.empty()) continue;
      // The same id as the final line of the entry, which replaces it.
      ChatLine line{.id = ChatLine::stableID(threadID, turn->turnID, entry.turnSequence, "assistant"),
                    .role = "assistant",
                    .text = entry.text,
                    .date = loop_.wallNow()};
      line.origin = MessageOrigin::host;
      line.codexTurnID = turn->turnID;
      line.turnSequence = entry.turnSequence;
      line.codexItemID = entry.itemID;
      line.isStreaming = true;
      ChatPacket lines = packet("lines");
      lines.text = room.name;
      lines.lines = std::vector<ChatLine>{std::move(line)};
      lines.turnID = turn->turnID;
      deliverReliably(lines, deviceID);
    }
  }
  std::vector<ChatQueuedSubmissionItem> queue = broker_->visibleQueue(threadID);
  if (!queue.empty()) {
    ChatPacket queued = packet("queueUpdated");
    queued.queueItems = std::move(queue);
    send(queued, deviceID);
  }
  for (ChatApproval approval : broker_->pendingApprovalPrompts(threadID)) {
    sendApprovalRequest(std::move(approval), room, threadID, deviceID);
  }
}

void ProjectChatHost::sendApprovalRequest(ChatApproval approval, const ActiveRoom& room, const std::string& threadID,
                                          const std::string& deviceID) {
  approval.room = room.id;
  ChatPacket packet{.kind = "approvalRequest"};
  packet.room = room.id;
  packet.project = room.project;
  packet.thread = threadID;
  packet.approval = std::move(approval);
  sendApprovalPacket(packet, deviceID);
}

void ProjectChatHost::sendApprovalPacket(const ChatPacket& packet, const std::string& deviceID) {
  if (packet.approval) approvalRecipients_[packet.approval->id].insert(deviceID);
  send(packet, deviceID);
}

void ProjectChatHost::approvalClosed(const Uuid& approvalID) { approvalRecipients_.erase(approvalID); }

}  // namespace hx::chat
