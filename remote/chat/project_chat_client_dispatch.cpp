// The packet dispatcher: one table of the kinds the client knows, in the
// order they are compared, and the branches for presence, approvals, live
// turn traffic, room lines, the computer's capabilities and the errors of
// requests. Rows without a handler are kinds the client takes without
// changing anything.

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "remote/chat/project_chat_client.h"
#include "remote/chatrooms/chat_room_rules.h"

namespace hx {

// The table's rows and the client's own handlers: a handler is one of these,
// or hands the packet to the part it is for.
struct ProjectChatClient::Dispatch {
  using Handler = void (*)(ProjectChatClient&, const ChatPacket&);
  struct Row {
    std::string_view kind;
    // None: a kind the client knows that changes nothing yet.
    Handler handle = nullptr;
  };
  static std::span<const Row> rows();

  static void onPong(ProjectChatClient& c, const ChatPacket& packet);
  static void onWorkspacePart(ProjectChatClient& c, const ChatPacket& packet);
  static void onApprovalRequest(ProjectChatClient& c, const ChatPacket& packet);
  static void onApprovalClosed(ProjectChatClient& c, const ChatPacket& packet) {
    c.approvals_.close(packet.request);
  }
  static void onThreadSettingsChanged(ProjectChatClient& c, const ChatPacket& packet);
  static void onThreadForked(ProjectChatClient& c, const ChatPacket& packet);
  static void onTurnChanges(ProjectChatClient& c, const ChatPacket& packet);
  static void onThreadUpdated(ProjectChatClient& c, const ChatPacket& packet);
  static void onAck(ProjectChatClient& c, const ChatPacket& packet);
  static void onRejected(ProjectChatClient& c, const ChatPacket& packet);
  static void onFileSignalPacket(ProjectChatClient& c, const ChatPacket& packet);
  static void onModelConfigChanged(ProjectChatClient& c, const ChatPacket& packet);
  static void onModelConfigResult(ProjectChatClient& c, const ChatPacket& packet);
  // An "opened": the open that waits gets it first, else the call's room.
  static void onOpened(ProjectChatClient& c, const ChatPacket& packet);
  static void onThread(ProjectChatClient& c, const ChatPacket& packet);
  static void onLines(ProjectChatClient& c, const ChatPacket& packet);
  // The computer's capabilities and projects.
  static void onCatalog(ProjectChatClient& c, const ChatPacket& packet);
  static void onError(ProjectChatClient& c, const ChatPacket& packet);
};

namespace {

// A row for a handler of one of the client's parts.
template <auto part, auto handle>
void toPart(ProjectChatClient& client, const ChatPacket& packet) {
  ((client.*part).*handle)(packet);
}

}  // namespace

std::span<const ProjectChatClient::Dispatch::Row> ProjectChatClient::Dispatch::rows() {
  using C = ProjectChatClient;
  using D = Dispatch;
  static constexpr std::array rows = {
      Row{"pong", &D::onPong},
      Row{"workspacePart", &D::onWorkspacePart},
      Row{"approvalRequest", &D::onApprovalRequest},
      Row{"approvalClosed", &D::onApprovalClosed},
      Row{"streamDelta", toPart<&C::turnRooms_, &ChatTurnRooms::applyStreamDelta>},
      Row{"traceUpdated", toPart<&C::turnRooms_, &ChatTurnRooms::applyTraceUpdate>},
      Row{"turnStateChanged", toPart<&C::turnRooms_, &ChatTurnRooms::applyTurnStateChange>},
      Row{"queueUpdated", toPart<&C::turns_, &ChatTurns::onQueueUpdated>},
      Row{"threadSettingsChanged", &D::onThreadSettingsChanged},
      Row{"threadForked", &D::onThreadForked},
      Row{"sideChatReply", toPart<&C::turns_, &ChatTurns::onSideChatReply>},
      Row{"turnChanges", &D::onTurnChanges},
      Row{"threadUpdated", &D::onThreadUpdated},
      Row{"catalogChanged", toPart<&C::catalog_, &ChatCatalog::onCatalogChanged>},
      Row{"threadRenamed", toPart<&C::catalog_, &ChatCatalog::onThreadRenamed>},
      Row{"archivedThreadsResult", toPart<&C::lists_, &ChatThreadLists::onArchivedResult>},
      Row{"threadUnarchived", toPart<&C::lists_, &ChatThreadLists::onUnarchived>},
      Row{"threadDeleted", toPart<&C::catalog_, &ChatCatalog::onThreadRemoved>},
      Row{"threadArchived", toPart<&C::catalog_, &ChatCatalog::onThreadRemoved>},
      Row{"gitChanged", toPart<&C::git_, &ChatGitRequests::onChanged>},
      Row{"gitResult", toPart<&C::git_, &ChatGitRequests::onResult>},
      Row{"modelConfigChanged", &D::onModelConfigChanged},
      Row{"modelConfigResult", &D::onModelConfigResult},
      Row{"voiceConfig"},
      Row{"voiceICE", toPart<&C::calls_, &ChatCalls::onVoiceICE>},
      Row{"ack", &D::onAck},
      Row{"rejected", &D::onRejected},
      Row{"fileSignal", &D::onFileSignalPacket},
      Row{"shellClosed", toPart<&C::terminals_, &ChatTerminals::onShellClosed>},
      Row{"shellState", toPart<&C::terminals_, &ChatTerminals::onShellState>},
      Row{"shellOutput", toPart<&C::terminals_, &ChatTerminals::onShellOutput>},
      Row{"threads", toPart<&C::lists_, &ChatThreadLists::onThreads>},
      Row{"catalog", &D::onCatalog},
      Row{"syncCatalog", toPart<&C::catalog_, &ChatCatalog::onSyncCatalog>},
      Row{"threadDelta", toPart<&C::pages_, &ChatThreadPages::receive>},
      Row{"opened", &D::onOpened},
      Row{"thread", &D::onThread},
      Row{"lines", &D::onLines},
      Row{"error", &D::onError},
      Row{"incoming", toPart<&C::calls_, &ChatCalls::onCallEvent>},
      Row{"outgoing", toPart<&C::calls_, &ChatCalls::onCallEvent>},
      Row{"answerSDP", toPart<&C::calls_, &ChatCalls::onCallEvent>},
      Row{"deviceVoice", toPart<&C::calls_, &ChatCalls::onCallEvent>},
      Row{"speak", toPart<&C::calls_, &ChatCalls::onCallEvent>},
      Row{"ended", toPart<&C::calls_, &ChatCalls::onCallEvent>},
      Row{"state", toPart<&C::calls_, &ChatCalls::onCallEvent>},
  };
  return rows;
}

void ProjectChatClient::handlePacket(const ChatPacket& packet) {
  // Every packet counts as a sign of life, also one then ignored.
  connection_.heard(loop_.now());
  const auto rows = Dispatch::rows();
  const auto row = std::ranges::find(rows, std::string_view(packet.kind), &Dispatch::Row::kind);
  if (row == rows.end() || row->handle == nullptr) return;
  row->handle(*this, packet);
}

// --- Presence ------------------------------------------------------------------------

void ProjectChatClient::Dispatch::onPong(ProjectChatClient& c, const ChatPacket& packet) {
  if (!c.room.get()) return;
  const auto shown = c.registry_.room(*c.room.get());
  if (!shown || !shown->thread) return;
  if (packet.room && packet.room != c.room.get()) return;
  if (packet.thread && packet.thread != shown->thread) return;
  const Uuid selected = *c.room.get();
  if (packet.hasThreadUpdate == true) {
    c.sync_.syncRoomIfNeeded(selected, true);
    if (!packet.remoteUpdatedAtMs) return;
    const auto summary =
        std::ranges::find(c.registry_.index().rooms, selected, &CachedRoomSummary::id);
    const bool behind = summary == c.registry_.index().rooms.end() || !summary->remoteUpdatedAtMs
                            ? *packet.remoteUpdatedAtMs >= 1
                            : *summary->remoteUpdatedAtMs < *packet.remoteUpdatedAtMs;
    if (behind) c.sync_.syncCatalog(false);
    return;
  }
  // A live stream brings the turns itself.
  if (c.supportsLiveStream.get()) return;
  if (c.turns_.isCurrentTurnActive()) return c.sync_.syncRoomIfNeeded(selected, true);
  if (!c.window_.hasHistoryView()) return;
  if (c.pages_.refreshDue(*shown->thread)) c.sync_.syncRoomIfNeeded(selected, true);
}

void ProjectChatClient::Dispatch::onWorkspacePart(ProjectChatClient& c, const ChatPacket& packet) {
  // Only workspace results come back, never another "workspacePart".
  if (auto whole = c.assembler_.ingest(packet, c.loop_.now())) c.handlePacket(*whole);
}

// --- Approvals --------------------------------------------------------------------------

void ProjectChatClient::Dispatch::onApprovalRequest(ProjectChatClient& c,
                                                    const ChatPacket& packet) {
  if (!packet.approval) return;
  ChatApproval approval = *packet.approval;
  if (!approval.threadID && packet.thread && !packet.thread->empty()) {
    approval.threadID = packet.thread;
  }
  const bool hasThread = approval.threadID && !approval.threadID->empty();
  if (!approval.room && hasThread) {
    if (const auto summary =
            ChatRooms::firstSummaryForThread(c.registry_.index().rooms, *approval.threadID)) {
      approval.room = summary->id;
    }
  }
  if (!approval.projectID) {
    approval.projectID = packet.project;
    if (!approval.projectID) {
      const auto summary = std::ranges::find_if(c.registry_.index().rooms, [&](const auto& s) {
        return approvalMatchesRoom(s, approval, approval.threadID);
      });
      if (summary != c.registry_.index().rooms.end()) approval.projectID = summary->project;
    }
  }
  if ((!approval.threadTitle || approval.threadTitle->empty()) && hasThread) {
    if (const auto summary =
            ChatRooms::firstSummaryForThread(c.registry_.index().rooms, *approval.threadID)) {
      approval.threadTitle = summary->title;
    } else if (const auto session = ChatRooms::catalogSession(c.registry_.index().catalogNodes,
                                                              *approval.threadID)) {
      approval.threadTitle = session->title;
    }
  }
  c.approvals_.add(approval);
  if (c.background_.isInBackground() && c.onBackgroundCodexEvent) {
    c.onBackgroundCodexEvent(approval.title, approval.detail);
  }
}

// --- Live turn traffic -------------------------------------------------------------------

void ProjectChatClient::setRoomSettings(const Uuid& roomID, const ChatThreadLiveSettings& settings,
                                        const std::optional<std::string>& threadID) {
  roomSettings.modify([&](auto& all) { all.insert_or_assign(roomID, settings); });
  if (threadID && !threadID->empty()) {
    const bool running = ChatTurns::hasActiveTurn(settings);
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

void ProjectChatClient::Dispatch::onThreadSettingsChanged(ProjectChatClient& c,
                                                          const ChatPacket& packet) {
  const auto target = c.resolveRoomID(packet);
  if (!target || !packet.threadSettings) return;
  std::optional<std::string> threadID = packet.threadSettings->threadID;
  if (!threadID) threadID = packet.thread;
  if (!threadID) threadID = c.roomThreadID(*target);
  c.models_.forgetEdits(*target);
  c.setRoomSettings(*target, *packet.threadSettings, threadID);
}

void ProjectChatClient::Dispatch::onTurnChanges(ProjectChatClient& c, const ChatPacket& packet) {
  if (!packet.room || !packet.thread) return;
  const auto target = c.registry_.room(*packet.room);
  if (!target || target->project != packet.project) return;
  if (target->thread && target->thread != packet.thread) return;
  if (!packet.lines || packet.lines->empty()) return;
  const ChatLine& line = packet.lines->front();
  if (line.role != "changes" || !line.codexTurnID) return;
  if (line.id != ChatLine::stableID(*packet.thread, *line.codexTurnID, 0, "changes")) return;
  c.appendLine({line}, target->id, target->project, target->thread, std::nullopt, std::nullopt,
               RoomSave::debounced);
}

void ProjectChatClient::Dispatch::onThreadUpdated(ProjectChatClient& c, const ChatPacket& packet) {
  if (!packet.room || packet.room != c.room.get()) return;
  if (!c.window_.hasHistoryView()) return;
  if (packet.project != c.project.get() || packet.thread != c.thread.get()) return;
  c.sync_.syncRoomIfNeeded(*packet.room, true);
}

void ProjectChatClient::Dispatch::onThreadForked(ProjectChatClient& c, const ChatPacket& packet) {
  const std::optional<Uuid> roomID = packet.room ? packet.room : c.room.get();
  if (!roomID || !packet.thread || packet.thread->empty()) return;
  if (auto forked = c.registry_.room(*roomID)) {
    if (forked->thread) c.pages_.forget(*forked->thread);
    forked->thread = packet.thread;
    if (packet.project) forked->project = packet.project;
    if (packet.threadSettings) {
      c.roomSettings.modify(
          [&](auto& all) { all.insert_or_assign(*roomID, *packet.threadSettings); });
    }
    forked->updatedAt = c.loop_.wallNow();
    c.registry_.mutate(*forked, false, false);
    if (c.room.get() == roomID) {
      c.thread.set(forked->thread);
      c.project.set(forked->project);
      c.window_.publish(*forked);
      c.sync_.syncRoomIfNeeded(*roomID, true);
    }
  }
  if (packet.text && !packet.text->empty()) c.toast.set(*packet.text);
}

// --- Delivery of the client's own packets -----------------------------------------------

void ProjectChatClient::Dispatch::onAck(ProjectChatClient& c, const ChatPacket& packet) {
  c.sending_.outbox().remove(packet.request);
  c.sending_.markLineDelivered(packet.request, packet.room);
}

void ProjectChatClient::Dispatch::onRejected(ProjectChatClient& c, const ChatPacket& packet) {
  c.sending_.outbox().remove(packet.request);
  c.sending_.retractRejectedLine(packet.request, packet.room);
  c.toast.set(packet.text ? *packet.text : std::string(kMessageFailed));
}

void ProjectChatClient::Dispatch::onFileSignalPacket(ProjectChatClient& c,
                                                     const ChatPacket& packet) {
  if (packet.text && c.onFileSignal) c.onFileSignal(*packet.text);
}

// --- Model settings -----------------------------------------------------------------------

void ProjectChatClient::Dispatch::onModelConfigChanged(ProjectChatClient& c,
                                                       const ChatPacket& packet) {
  if (packet.modelConfig && packet.configRevision) {
    c.models_.apply(*packet.modelConfig, packet.configRevision);
  }
}

void ProjectChatClient::Dispatch::onModelConfigResult(ProjectChatClient& c,
                                                      const ChatPacket& packet) {
  c.models_.noteCodexReport(packet);
  if (c.models_.answerCodexProbe(packet)) return;
  // The answer the first synchronisation waits for.
  if (c.sync_.answerModelConfig(packet)) return;
  if (c.models_.answerRequest(packet)) return;
  c.models_.settleEdit(packet);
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

void ProjectChatClient::Dispatch::onOpened(ProjectChatClient& c, const ChatPacket& packet) {
  if (c.opening_.answerOpened(packet)) return;
  // The computer opened the call's room: shown only while it is selected.
  if (!packet.call || packet.call != c.callID.get() || !packet.room) return;
  const CachedChatRoom opened = c.storeAnnouncedRoom(packet);
  if (c.room.get() != opened.id) return;
  c.project.set(opened.project);
  c.thread.set(opened.thread);
  c.window_.publish(opened);
}

void ProjectChatClient::Dispatch::onThread(ProjectChatClient& c, const ChatPacket& packet) {
  if (!packet.room) return;
  c.acknowledge(packet.request);
  const CachedChatRoom announced = c.storeAnnouncedRoom(packet);
  if (c.room.get() == announced.id) {
    c.project.set(announced.project);
    c.thread.set(announced.thread);
    c.window_.publish(announced);
  }
  c.sync_.syncRoomIfNeeded(announced.id, true);
}

void ProjectChatClient::Dispatch::onLines(ProjectChatClient& c, const ChatPacket& packet) {
  if (!packet.room || !packet.lines || packet.lines->empty()) return;
  c.appendLine(*packet.lines, *packet.room, packet.project, packet.thread,
               ChatRooms::titleSnippet(packet.text), packet.turnID, RoomSave::debounced);
  c.registry_.acknowledgeWhenSaved(*packet.room, packet.request);
}

// --- The computer's capabilities and projects, and errors ----------------------------

void ProjectChatClient::Dispatch::onCatalog(ProjectChatClient& c, const ChatPacket& packet) {
  c.models_.setSupportsModelConfig(packet.supportsModelConfig.value_or(false));
  c.supportsWorkspaceTools.set(packet.workspaceTools.value_or(false));
  c.terminals_.setSupportsWindows(packet.supportsTerminalWindows.value_or(false));
  c.supportsLiveStream.set(packet.supportsLiveStream.value_or(false));
  if (c.supportsLiveStream.get()) c.sync_.holdCatalogRefresh();
  if (const auto host = c.currentHostID()) c.terminals_.resendClosesAfterCatalog(*host);
  std::vector<ChatChoice> choices = packet.choices.value_or(std::vector<ChatChoice>{});
  c.registry_.index().projects = choices;
  c.projects.set(std::move(choices));
  // The groups take their names and order from the projects.
  c.registry_.saveIndex();
  c.registry_.regroup();
  c.models_.probeCodex();
}

void ProjectChatClient::Dispatch::onError(ProjectChatClient& c, const ChatPacket& packet) {
  c.models_.noteCodexReport(packet);
  if (c.lists_.answerError(packet)) return;
  if (c.sync_.answerError(packet)) return;
  const Uuid& request = packet.request;
  if (!packet.thread) return;
  const std::string& threadID = *packet.thread;
  if (const auto requestRoom = c.pages_.fail(threadID, request)) {
    if (c.room.get() == *requestRoom) {
      c.notice.set(packet.text);
      c.opening_.endOpen(request);
    }
    return;
  }
  if (packet.room && packet.room == c.room.get()) c.toast.set(packet.text);
}

}  // namespace hx
