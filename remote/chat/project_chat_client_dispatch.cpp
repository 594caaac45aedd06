// The packet dispatcher: one table of the kinds the client knows, in the
// order they are compared, and the branches for presence, approvals, live
// turn traffic and room lines. Rows without a handler are kinds the client
// takes without changing anything.

#include <algorithm>
#include <array>

#include "remote/chat/project_chat_client.h"
#include "remote/chatrooms/chat_room_rules.h"

namespace hx {

namespace {

// A row for one of the client's own handlers.
template <void (ProjectChatClient::*handle)(const ChatPacket&)>
void own(ProjectChatClient& client, const ChatPacket& packet) {
  (client.*handle)(packet);
}

// A row for a handler of one of the client's parts.
template <auto part, auto handle>
void toPart(ProjectChatClient& client, const ChatPacket& packet) {
  ((client.*part).*handle)(packet);
}

}  // namespace

std::span<const ProjectChatClient::PacketRow> ProjectChatClient::packetRows() {
  using C = ProjectChatClient;
  static constexpr std::array rows = {
      PacketRow{"pong", own<&C::onPong>},
      PacketRow{"workspacePart", own<&C::onWorkspacePart>},
      PacketRow{"approvalRequest", own<&C::onApprovalRequest>},
      PacketRow{"approvalClosed", own<&C::onApprovalClosed>},
      PacketRow{"streamDelta", toPart<&C::turnRooms_, &ChatTurnRooms::applyStreamDelta>},
      PacketRow{"traceUpdated", toPart<&C::turnRooms_, &ChatTurnRooms::applyTraceUpdate>},
      PacketRow{"turnStateChanged", toPart<&C::turnRooms_, &ChatTurnRooms::applyTurnStateChange>},
      PacketRow{"queueUpdated", toPart<&C::turns_, &ChatTurns::onQueueUpdated>},
      PacketRow{"threadSettingsChanged", own<&C::onThreadSettingsChanged>},
      PacketRow{"threadForked", own<&C::applyThreadForked>},
      PacketRow{"sideChatReply", toPart<&C::turns_, &ChatTurns::onSideChatReply>},
      PacketRow{"turnChanges", own<&C::onTurnChanges>},
      PacketRow{"threadUpdated", own<&C::onThreadUpdated>},
      PacketRow{"catalogChanged", toPart<&C::catalog_, &ChatCatalog::onCatalogChanged>},
      PacketRow{"threadRenamed", toPart<&C::catalog_, &ChatCatalog::onThreadRenamed>},
      PacketRow{"archivedThreadsResult", toPart<&C::lists_, &ChatThreadLists::onArchivedResult>},
      PacketRow{"threadUnarchived", toPart<&C::lists_, &ChatThreadLists::onUnarchived>},
      PacketRow{"threadDeleted", toPart<&C::catalog_, &ChatCatalog::onThreadRemoved>},
      PacketRow{"threadArchived", toPart<&C::catalog_, &ChatCatalog::onThreadRemoved>},
      PacketRow{"gitChanged", toPart<&C::git_, &ChatGitRequests::onChanged>},
      PacketRow{"gitResult", toPart<&C::git_, &ChatGitRequests::onResult>},
      PacketRow{"modelConfigChanged", own<&C::onModelConfigChanged>},
      PacketRow{"modelConfigResult", own<&C::onModelConfigResult>},
      PacketRow{"voiceConfig"},
      PacketRow{"voiceICE", toPart<&C::calls_, &ChatCalls::onVoiceICE>},
      PacketRow{"ack", own<&C::onAck>},
      PacketRow{"rejected", own<&C::onRejected>},
      PacketRow{"fileSignal", own<&C::onFileSignalPacket>},
      PacketRow{"shellClosed", toPart<&C::terminals_, &ChatTerminals::onShellClosed>},
      PacketRow{"shellState", toPart<&C::terminals_, &ChatTerminals::onShellState>},
      PacketRow{"shellOutput", toPart<&C::terminals_, &ChatTerminals::onShellOutput>},
      PacketRow{"threads", toPart<&C::lists_, &ChatThreadLists::onThreads>},
      PacketRow{"catalog", own<&C::onCatalog>},
      PacketRow{"syncCatalog", toPart<&C::catalog_, &ChatCatalog::onSyncCatalog>},
      PacketRow{"threadDelta", toPart<&C::pages_, &ChatThreadPages::receive>},
      PacketRow{"opened", own<&C::onOpened>},
      PacketRow{"thread", own<&C::onThread>},
      PacketRow{"lines", own<&C::onLines>},
      PacketRow{"error", own<&C::onError>},
      PacketRow{"incoming", toPart<&C::calls_, &ChatCalls::onCallEvent>},
      PacketRow{"outgoing", toPart<&C::calls_, &ChatCalls::onCallEvent>},
      PacketRow{"answerSDP", toPart<&C::calls_, &ChatCalls::onCallEvent>},
      PacketRow{"deviceVoice", toPart<&C::calls_, &ChatCalls::onCallEvent>},
      PacketRow{"speak", toPart<&C::calls_, &ChatCalls::onCallEvent>},
      PacketRow{"ended", toPart<&C::calls_, &ChatCalls::onCallEvent>},
      PacketRow{"state", toPart<&C::calls_, &ChatCalls::onCallEvent>},
  };
  return rows;
}

void ProjectChatClient::handlePacket(const ChatPacket& packet) {
  // Every packet counts as a sign of life, also one then ignored.
  connection_.heard(loop_.now());
  const auto rows = packetRows();
  const auto row = std::ranges::find(rows, std::string_view(packet.kind), &PacketRow::kind);
  if (row == rows.end() || row->handle == nullptr) return;
  row->handle(*this, packet);
}

// --- Presence ------------------------------------------------------------------------

void ProjectChatClient::onPong(const ChatPacket& packet) {
  if (!room.get()) return;
  const auto shown = registry_.room(*room.get());
  if (!shown || !shown->thread) return;
  if (packet.room && packet.room != room.get()) return;
  if (packet.thread && packet.thread != shown->thread) return;
  const Uuid selected = *room.get();
  if (packet.hasThreadUpdate == true) {
    sync_.syncRoomIfNeeded(selected, true);
    if (!packet.remoteUpdatedAtMs) return;
    const auto summary =
        std::ranges::find(registry_.index().rooms, selected, &CachedRoomSummary::id);
    const bool behind = summary == registry_.index().rooms.end() || !summary->remoteUpdatedAtMs
                            ? *packet.remoteUpdatedAtMs >= 1
                            : *summary->remoteUpdatedAtMs < *packet.remoteUpdatedAtMs;
    if (behind) sync_.syncCatalog(false);
    return;
  }
  // A live stream brings the turns itself.
  if (supportsLiveStream.get()) return;
  if (turns_.isCurrentTurnActive()) return sync_.syncRoomIfNeeded(selected, true);
  if (!window_.hasHistoryView()) return;
  if (pages_.refreshDue(*shown->thread)) sync_.syncRoomIfNeeded(selected, true);
}

void ProjectChatClient::onWorkspacePart(const ChatPacket& packet) {
  // Only workspace results come back, never another "workspacePart".
  if (auto whole = assembler_.ingest(packet, loop_.now())) handlePacket(*whole);
}

// --- Approvals --------------------------------------------------------------------------

void ProjectChatClient::onApprovalRequest(const ChatPacket& packet) {
  if (!packet.approval) return;
  ChatApproval approval = *packet.approval;
  if (!approval.threadID && packet.thread && !packet.thread->empty()) {
    approval.threadID = packet.thread;
  }
  const bool hasThread = approval.threadID && !approval.threadID->empty();
  if (!approval.room && hasThread) {
    if (const auto summary =
            ChatRooms::firstSummaryForThread(registry_.index().rooms, *approval.threadID)) {
      approval.room = summary->id;
    }
  }
  if (!approval.projectID) {
    approval.projectID = packet.project;
    if (!approval.projectID) {
      const auto summary = std::ranges::find_if(registry_.index().rooms, [&](const auto& s) {
        return approvalMatchesRoom(s, approval, approval.threadID);
      });
      if (summary != registry_.index().rooms.end()) approval.projectID = summary->project;
    }
  }
  if ((!approval.threadTitle || approval.threadTitle->empty()) && hasThread) {
    if (const auto summary =
            ChatRooms::firstSummaryForThread(registry_.index().rooms, *approval.threadID)) {
      approval.threadTitle = summary->title;
    } else if (const auto session =
                   ChatRooms::catalogSession(registry_.index().catalogNodes, *approval.threadID)) {
      approval.threadTitle = session->title;
    }
  }
  approvals_.add(approval);
  if (isInBackground_ && onBackgroundCodexEvent) {
    onBackgroundCodexEvent(approval.title, approval.detail);
  }
}

// --- Live turn traffic -------------------------------------------------------------------

void ProjectChatClient::setRoomSettings(const Uuid& roomID, const ChatThreadLiveSettings& settings,
                                        const std::optional<std::string>& threadID) {
  roomSettings.modify([&](auto& all) { all.insert_or_assign(roomID, settings); });
  if (threadID && !threadID->empty()) {
    const bool running = hasActiveTurn(settings);
    if (running != runningThreadIDs->contains(*threadID)) {
      runningThreadIDs.modify([&](std::set<std::string>& ids) {
        if (running) {
          ids.insert(*threadID);
        } else {
          ids.erase(*threadID);
        }
      });
    }
  }
  // The row's running mark follows the settings.
  registry_.regroup();
}

void ProjectChatClient::onThreadSettingsChanged(const ChatPacket& packet) {
  const auto target = resolveRoomID(packet);
  if (!target || !packet.threadSettings) return;
  std::optional<std::string> threadID = packet.threadSettings->threadID;
  if (!threadID) threadID = packet.thread;
  if (!threadID) threadID = roomThreadID(*target);
  models_.forgetEdits(*target);
  setRoomSettings(*target, *packet.threadSettings, threadID);
}

void ProjectChatClient::onTurnChanges(const ChatPacket& packet) {
  if (!packet.room || !packet.thread) return;
  const auto target = registry_.room(*packet.room);
  if (!target || target->project != packet.project) return;
  if (target->thread && target->thread != packet.thread) return;
  if (!packet.lines || packet.lines->empty()) return;
  const ChatLine& line = packet.lines->front();
  if (line.role != "changes" || !line.codexTurnID) return;
  if (line.id != ChatLine::stableID(*packet.thread, *line.codexTurnID, 0, "changes")) return;
  appendLine({line}, target->id, target->project, target->thread, std::nullopt, std::nullopt,
             RoomSave::debounced);
}

void ProjectChatClient::onThreadUpdated(const ChatPacket& packet) {
  if (!packet.room || packet.room != room.get()) return;
  if (!window_.hasHistoryView()) return;
  if (packet.project != project.get() || packet.thread != thread.get()) return;
  sync_.syncRoomIfNeeded(*packet.room, true);
}

// --- Delivery of the client's own packets -----------------------------------------------

void ProjectChatClient::onAck(const ChatPacket& packet) {
  sending_.outbox().remove(packet.request);
  sending_.markLineDelivered(packet.request, packet.room);
}

void ProjectChatClient::onRejected(const ChatPacket& packet) {
  sending_.outbox().remove(packet.request);
  sending_.retractRejectedLine(packet.request, packet.room);
  toast.set(packet.text ? *packet.text : std::string(kMessageFailed));
}

void ProjectChatClient::onFileSignalPacket(const ChatPacket& packet) {
  if (packet.text && onFileSignal) onFileSignal(*packet.text);
}

// --- Model settings -----------------------------------------------------------------------

void ProjectChatClient::onModelConfigChanged(const ChatPacket& packet) {
  if (packet.modelConfig && packet.configRevision) {
    models_.apply(*packet.modelConfig, packet.configRevision);
  }
}

void ProjectChatClient::onModelConfigResult(const ChatPacket& packet) {
  models_.noteCodexReport(packet);
  if (models_.answerCodexProbe(packet)) return;
  // The answer the first synchronisation waits for.
  if (sync_.answerModelConfig(packet)) return;
  if (models_.answerRequest(packet)) return;
  models_.settleEdit(packet);
}

// --- Rooms the computer opens and fills ---------------------------------------------------

CachedChatRoom ProjectChatClient::storeAnnouncedRoom(const ChatPacket& packet) {
  const Uuid id = *packet.room;
  if (packet.threadSettings) {
    setRoomSettings(
        id, *packet.threadSettings,
        packet.threadSettings->threadID ? packet.threadSettings->threadID : packet.thread);
  }
  if (packet.queueItems) {
    queuedItems.modify([&](auto& queues) { queues[id] = *packet.queueItems; });
  }
  const auto title = ChatRooms::titleSnippet(packet.text);
  CachedChatRoom target;
  if (auto found = registry_.room(id)) {
    target = std::move(*found);
  } else {
    target = CachedChatRoom{.id = id,
                            .project = packet.project,
                            .title = title ? *title : projectName(packet.project),
                            .thread = packet.thread,
                            .updatedAt = loop_.wallNow()};
  }
  if (packet.project) target.project = packet.project;
  if (packet.thread && !packet.thread->empty()) target.thread = packet.thread;
  if (title) target.title = *title;
  if (packet.turnID && !packet.turnID->empty()) {
    ChatRooms::bindTurnToUserLine(*packet.turnID, target, std::nullopt);
  }
  registry_.mutate(target, false, false);
  return target;
}

void ProjectChatClient::onOpened(const ChatPacket& packet) {
  if (opening_.answerOpened(packet)) return;
  // The computer opened the call's room: shown only while it is selected.
  if (!packet.call || packet.call != callID.get() || !packet.room) return;
  const CachedChatRoom opened = storeAnnouncedRoom(packet);
  if (room.get() != opened.id) return;
  project.set(opened.project);
  thread.set(opened.thread);
  window_.publish(opened);
}

void ProjectChatClient::onThread(const ChatPacket& packet) {
  if (!packet.room) return;
  acknowledge(packet.request);
  const CachedChatRoom announced = storeAnnouncedRoom(packet);
  if (room.get() == announced.id) {
    project.set(announced.project);
    thread.set(announced.thread);
    window_.publish(announced);
  }
  sync_.syncRoomIfNeeded(announced.id, true);
}

void ProjectChatClient::onLines(const ChatPacket& packet) {
  if (!packet.room || !packet.lines || packet.lines->empty()) return;
  appendLine(*packet.lines, *packet.room, packet.project, packet.thread,
             ChatRooms::titleSnippet(packet.text), packet.turnID, RoomSave::debounced);
  registry_.acknowledgeWhenSaved(*packet.room, packet.request);
}

}  // namespace hx
