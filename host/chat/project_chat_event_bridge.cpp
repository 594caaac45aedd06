// The bridge from the Codex broker's events to the devices: what a turn does
// reaches the members of the rooms bound to its thread; thread and catalog
// news reach the workspace devices; approvals reach both. Every event is
// handled whole before the next one, and nothing in here waits, except the
// catalog refresh that a changed catalog starts.

#include <cmath>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "host/chat/chat_text_pieces.h"
#include "host/chat/project_chat_host.h"

namespace hx::chat {

namespace {

// A packet about one room: its id and project filled in.
ChatPacket roomPacket(std::string kind, const ActiveRoom& room) {
  ChatPacket packet{.kind = std::move(kind)};
  packet.room = room.id;
  packet.project = room.project;
  return packet;
}

}  // namespace

// One handler per broker event; a friend of the host, so the per-event steps
// stay out of the host's header.
struct BrokerEventBridge {
  ProjectChatHost& host;

  using Broker = HostCodexBroker;

  // The same packet to each device.
  void sendTo(const ChatPacket& packet, const std::set<std::string>& devices) const {
    for (const std::string& device : devices) host.send(packet, device);
  }

  void operator()(const Broker::TurnStarted& e) const {
    host.knownRunningThreads_.insert(e.threadID);
    std::set<std::string> served;
    for (const ActiveRoom& room : host.roomsBound(e.threadID)) {
      // An upload sent as this turn's message learns its thread.
      if (e.clientMessageID) host.attachments_.assignThread(*e.clientMessageID, room.id, e.threadID);
      host.announceRoomThread(room.id, e.turnID, e.clientMessageID);
      ChatPacket state = roomPacket("turnStateChanged", room);
      state.thread = e.threadID;
      state.turnID = e.turnID;
      state.threadSettings = e.settings;
      sendTo(state, room.members);
      served.insert(room.members.begin(), room.members.end());
      if (e.settings) {
        ChatPacket settings = roomPacket("threadSettingsChanged", room);
        settings.thread = e.threadID;
        settings.threadSettings = e.settings;
        sendTo(settings, room.members);
      }
    }
    ChatPacket state{.kind = "turnStateChanged"};
    state.thread = e.threadID;
    state.turnID = e.turnID;
    host.sendToWorkspace(state, served);
  }

  void operator()(const Broker::UserMessage& e) const {
    ChatLine line{
        .id = e.clientMessageID.value_or(ChatLine::stableID(e.threadID, e.turnID, 0, "user")),
        .role = "user",
        .text = e.text,
        .date = host.loop_.wallNow(),
        .origin = MessageOrigin::host,
        .codexTurnID = e.turnID,
        .turnSequence = 0,
    };
    if (!e.imageNames.empty()) line.attachment = ChatAttachmentMeta{.kind = "photo", .names = e.imageNames};
    for (const Uuid& room : host.roomIDsBound(e.threadID)) host.broadcastLine(line, room, std::nullopt, e.turnID);
  }

  void operator()(const Broker::StreamDelta& e) const {
    for (const ActiveRoom& room : host.roomsBound(e.threadID)) {
      ChatPacket packet = roomPacket("streamDelta", room);
      packet.text = room.name;
      packet.thread = e.threadID;
      packet.turnID = e.payload.turnID;
      packet.streamDelta = e.payload;
      sendTo(packet, room.members);
    }
  }

  void operator()(const Broker::TraceUpdated& e) const {
    for (const ActiveRoom& room : host.roomsBound(e.threadID)) {
      ChatPacket packet = roomPacket("traceUpdated", room);
      packet.text = room.name;
      packet.thread = e.threadID;
      packet.turnID = e.trace.turnID;
      packet.turnTrace = e.trace;
      sendTo(packet, room.members);
    }
  }

  void operator()(const Broker::AssistantFinal& e) const {
    for (const Uuid& room : host.roomIDsBound(e.threadID)) {
      host.postAssistantText(e.text, e.threadID, e.turnID, e.itemID, e.turnSequence, e.isCommentary, room);
    }
  }

  void operator()(const Broker::TurnCompleted& e) const {
    host.knownRunningThreads_.erase(e.threadID);
    std::set<std::string> served;
    for (const ActiveRoom& room : host.roomsBound(e.threadID)) {
      ChatPacket state = roomPacket("turnStateChanged", room);
      state.text = e.status;
      state.thread = e.threadID;
      state.threadSettings = e.settings;
      sendTo(state, room.members);
      served.insert(room.members.begin(), room.members.end());
      host.announceRoomThread(room.id, e.turnID, std::nullopt);
    }
    ChatPacket state{.kind = "turnStateChanged"};
    state.text = e.status;
    state.thread = e.threadID;
    host.sendToWorkspace(state, served);
  }

  void operator()(const Broker::Changes& e) const {
    const ChatLine line{
        .id = ChatLine::stableID(e.threadID, e.turnID, 0, "changes"),
        .role = "changes",
        .text = e.patch.text,
        .date = host.loop_.wallNow(),
        .origin = MessageOrigin::host,
        .codexTurnID = e.turnID,
        .turnSequence = 0,
        .changeRevision = e.patch.revision,
    };
    for (const ActiveRoom& room : host.roomsBound(e.threadID)) {
      ChatPacket packet = roomPacket("turnChanges", room);
      packet.lines = std::vector<ChatLine>{line};
      packet.thread = e.threadID;
      sendTo(packet, room.members);
    }
  }

  void operator()(const Broker::QueueUpdated& e) const {
    for (const ActiveRoom& room : host.roomsBound(e.threadID)) {
      ChatPacket packet = roomPacket("queueUpdated", room);
      packet.thread = e.threadID;
      packet.queueItems = e.items;
      sendTo(packet, room.members);
    }
  }

  void operator()(const Broker::SettingsUpdated& e) const {
    for (const ActiveRoom& room : host.roomsBound(e.threadID)) {
      // A room that moved to a worktree works in one, whatever the thread's
      // own settings say.
      ChatThreadLiveSettings settings = e.settings;
      if (room.cwdOverride) settings.isWorktree = true;
      ChatPacket packet = roomPacket("threadSettingsChanged", room);
      packet.thread = e.threadID;
      packet.threadSettings = settings;
      sendTo(packet, room.members);
    }
  }

  void operator()(const Broker::SideReply& e) const {
    for (const ActiveRoom& room : host.roomsBound(e.parentThreadID)) {
      ChatPacket packet = roomPacket("sideChatReply", room);
      packet.thread = e.parentThreadID;
      packet.sideChat = e.reply;
      sendTo(packet, room.members);
    }
  }

  void operator()(const Broker::Notice& e) const {
    for (const ActiveRoom& room : host.roomsBound(e.threadID)) {
      const ChatLine line{
          .id = Uuid::random(),
          .role = "system",
          .text = e.text,
          .date = host.loop_.wallNow(),
          .origin = MessageOrigin::client,
          .turnSequence = 0,
      };
      host.broadcastLine(line, room.id, std::nullopt, std::nullopt);
    }
  }

  // --- Threads and catalog ---------------------------------------------------

  void operator()(const Broker::ThreadBound& e) const {
    if (!e.oldThreadID) return;
    std::set<std::string> projects;
    const std::map<Uuid, ActiveRoom> rooms = host.rooms_;
    for (const auto& [id, snapshot] : rooms) {
      if (snapshot.thread != e.oldThreadID) continue;
      ActiveRoom room = snapshot;
      room.thread = e.newThreadID;
      host.changeRooms([&](std::map<Uuid, ActiveRoom>& all) { all[id] = room; });
      projects.insert(room.project);
      ChatPacket forked = roomPacket("threadForked", room);
      // An empty notice is no notice.
      if (!e.notice.empty()) forked.text = e.notice;
      forked.thread = e.newThreadID;
      forked.threadSettings = e.settings;
      sendTo(forked, room.members);
    }
    for (const std::string& project : projects) {
      ChatPacket changed{.kind = "catalogChanged"};
      changed.project = project;
      host.sendToWorkspace(changed);
    }
  }

  void operator()(const Broker::ThreadStarted& e) const {
    host.reloadCatalogFromCodexState();
    std::optional<std::string> project;
    if (e.cwd) project = host.projectIDForFolder(*e.cwd);
    if (!host.knownCatalogThreads_.contains(e.threadID) && e.title && !e.title->empty()) {
      host.knownCatalogThreads_[e.threadID] = CatalogThreadSnapshotEntry{
          .title = *e.title,
          .updatedAtMs = static_cast<std::int64_t>(std::floor(host.loop_.wallNow().unixMilliseconds())),
          .cwd = e.cwd.value_or(""),
          .projectID = "",
      };
    }
    ChatPacket changed{.kind = "catalogChanged"};
    changed.project = project;
    changed.thread = e.threadID;
    host.sendToWorkspace(changed);
  }

  void operator()(const Broker::ThreadRemoved& e) const {
    host.forgetThread(e.threadID);
    ChatPacket deleted{.kind = "threadDeleted"};
    deleted.thread = e.threadID;
    host.sendToWorkspace(deleted);
  }

  void operator()(const Broker::ThreadRenamed& e) const {
    host.retitleThread(e.threadID, e.title);
    ChatPacket renamed{.kind = "threadRenamed"};
    renamed.text = e.title;
    renamed.thread = e.threadID;
    host.sendToWorkspace(renamed);
  }

  void operator()(const Broker::ThreadStatusChanged& e) const {
    ChatPacket state{.kind = "turnStateChanged"};
    state.thread = e.threadID;
    if (e.isRunning) {
      if (!host.knownRunningThreads_.insert(e.threadID).second) return;
      state.turnID = "external-running";
    } else {
      if (host.knownRunningThreads_.erase(e.threadID) == 0) return;
      state.text = "completed";
    }
    host.sendToWorkspace(state);
  }

  void operator()(const Broker::ThreadHistoryChanged& e) const {
    host.invalidateThreadSnapshots(e.threadID);
    for (const ActiveRoom& room : host.roomsBound(e.threadID)) {
      for (const std::string& member : room.members) {
        ChatPacket updated = roomPacket("threadUpdated", room);
        updated.thread = e.threadID;
        host.send(updated, member);
      }
    }
    ChatPacket changed{.kind = "catalogChanged"};
    changed.thread = e.threadID;
    host.sendToWorkspace(changed);
  }

  void operator()(const Broker::CatalogChanged&) const {
    spawn(host.loop_, "chat catalog refresh",
          [weak = host.weak_from_this()]() -> Task<void> { co_await ProjectChatHost::refreshCatalogFromBroker(weak); });
  }

  // --- Approvals -------------------------------------------------------------

  // Every room when the approval names no thread, else the thread's rooms.
  std::vector<ActiveRoom> approvalRooms(const std::string& threadID) const {
    if (!threadID.empty()) return host.roomsBound(threadID);
    std::vector<ActiveRoom> rooms;
    for (const auto& [id, room] : host.rooms_) rooms.push_back(room);
    return rooms;
  }

  void operator()(const Broker::ApprovalRequested& e) const {
    const std::vector<ActiveRoom> rooms = approvalRooms(e.threadID);
    if (rooms.empty()) {
      requestWithoutRoom(e);
      return;
    }
    for (const ActiveRoom& room : rooms) {
      ChatApproval approval = e.approval;
      approval.room = room.id;
      if (!e.threadID.empty()) {
        approval.threadID = e.threadID;
      } else if (!approval.threadID) {
        approval.threadID = room.thread;
      }
      approval.projectID = room.project;
      approval.threadTitle = room.name;
      ChatPacket packet = roomPacket("approvalRequest", room);
      packet.thread = room.thread;
      packet.approval = approval;
      std::set<std::string> recipients = room.members;
      recipients.insert(host.workspaceDevices_.begin(), host.workspaceDevices_.end());
      for (const std::string& device : recipients) host.sendApprovalPacket(packet, device);
    }
  }

  // An approval of a thread no room shows: to the workspace devices, with
  // the thread's title and project taken from the catalog where it lacks them.
  void requestWithoutRoom(const Broker::ApprovalRequested& e) const {
    ChatApproval approval = e.approval;
    approval.room.reset();
    const CatalogThreadSnapshotEntry* entry = nullptr;
    if (!e.threadID.empty()) {
      approval.threadID = e.threadID;
      if (auto it = host.knownCatalogThreads_.find(e.threadID); it != host.knownCatalogThreads_.end()) {
        entry = &it->second;
      }
    }
    if ((!approval.threadTitle || approval.threadTitle->empty()) && entry && !entry->title.empty()) {
      approval.threadTitle = entry->title;
    }
    const std::optional<std::string> folder = entry && !entry->cwd.empty() ? entry->cwd : approval.cwd;
    if ((!approval.projectID || approval.projectID->empty()) && folder && !folder->empty()) {
      approval.projectID = host.projectIDForFolder(*folder);
    }
    ChatPacket packet{.kind = "approvalRequest"};
    packet.project = approval.projectID;
    if (!e.threadID.empty()) packet.thread = e.threadID;
    packet.approval = approval;
    const std::set<std::string> workspace = host.workspaceDevices_;
    for (const std::string& device : workspace) host.sendApprovalPacket(packet, device);
  }

  void operator()(const Broker::ApprovalClosed& e) const {
    host.approvalClosed(e.approvalID);
    std::set<std::string> recipients = host.workspaceDevices_;
    for (const ActiveRoom& room : approvalRooms(e.threadID)) {
      recipients.insert(room.members.begin(), room.members.end());
    }
    // Nobody in a room or the workspace: whoever is connected may still show it.
    if (recipients.empty()) {
      for (const auto& [device, session] : host.sessions_) recipients.insert(device);
    }
    ChatPacket closed{.kind = "approvalClosed", .request = e.approvalID};
    sendTo(closed, recipients);
  }
};

void ProjectChatHost::handleBrokerEvent(const ProjectChatBroker::Event& event) {
  loop_.checkCurrent();
  std::visit(BrokerEventBridge{*this}, event);
}

std::vector<ActiveRoom> ProjectChatHost::roomsBound(const std::string& threadID) const {
  std::vector<ActiveRoom> bound;
  for (const auto& [id, room] : rooms_) {
    if (room.thread == threadID) bound.push_back(room);
  }
  return bound;
}

std::vector<Uuid> ProjectChatHost::roomIDsBound(const std::string& threadID) const {
  std::vector<Uuid> bound;
  for (const auto& [id, room] : rooms_) {
    if (room.thread == threadID) bound.push_back(id);
  }
  return bound;
}

void ProjectChatHost::invalidateThreadSnapshots(const std::string& threadID) {
  threadSnapshotCache_.erase(ThreadSnapshotCacheKey{.threadID = threadID, .includeChanges = false});
  threadSnapshotCache_.erase(ThreadSnapshotCacheKey{.threadID = threadID, .includeChanges = true});
}

void ProjectChatHost::postAssistantText(const std::string& text, const std::string& threadID,
                                        const std::string& turnID, const std::string& itemID, std::int64_t segment,
                                        bool isCommentary, const Uuid& roomID) {
  const std::vector<std::string_view> pieces = scalarPieces(text, maxAssistantLineScalars);
  for (std::size_t n = 0; n < pieces.size(); ++n) {
    const ChatLine line{
        .id = n == 0 ? ChatLine::stableID(threadID, turnID, segment, "assistant") : Uuid::random(),
        .role = "assistant",
        .text = std::string(pieces[n]),
        .date = loop_.wallNow(),
        .origin = MessageOrigin::host,
        .codexTurnID = turnID,
        .turnSequence = segment,
        .codexItemID = n == 0 ? itemID : itemID + "#" + std::to_string(n),
        .isStreaming = false,
        .isCommentary = isCommentary ? std::optional(true) : std::nullopt,
    };
    broadcastLine(line, roomID, std::nullopt, turnID);
  }
}

std::optional<std::pair<std::string, StudioCatalogProject>> ProjectChatHost::catalogEntryForWorkingFolder(
    const std::string& folder) const {
  return catalogEntry(StudioCatalogProjects::standardizedDirectory(folder).string());
}

std::optional<std::string> ProjectChatHost::projectIDForFolder(const std::string& folder) const {
  auto entry = catalogEntryForWorkingFolder(folder);
  if (!entry) return std::nullopt;
  return std::move(entry->first);
}

Task<void> ProjectChatHost::refreshCatalogFromBroker(std::weak_ptr<ProjectChatHost> host) {
  std::shared_ptr<ProjectChatBroker> broker;
  {
    auto self = host.lock();
    if (!self) co_return;
    broker = self->broker_;
  }
  Task<std::vector<StudioCatalogProject>> listing = broker->listProjects();
  const std::vector<StudioCatalogProject> projects = co_await std::move(listing);
  auto self = host.lock();
  if (!self) co_return;
  self->rebuildCatalog(projects);
  self->sendToWorkspace(ChatPacket{.kind = "catalogChanged"});
}

}  // namespace hx::chat
