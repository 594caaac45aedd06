// The small lookups of a chat's turn (a thread's running state, a trace's
// expansion), its one-line status, and the controls of the selected chat's turn: steering,
// interrupting, the queue and slash actions.

#include <algorithm>

#include "core/chat/chat_trace_presentation.h"
#include "core/codec/unicode_text.h"
#include "remote/chat/project_chat_client.h"

namespace hx {

bool ProjectChatClient::isThreadRunning(const std::optional<Uuid>& roomID,
                                        const std::optional<std::string>& threadID) const {
  if (roomID) {
    if (const auto settings = roomSettings->find(*roomID);
        settings != roomSettings->end() && hasActiveTurn(settings->second)) {
      return true;
    }
  }
  std::optional<std::string> target = threadID;
  if (!target) {
    if (!roomID) return false;
    target = roomThreadID(*roomID);
  }
  return target && !target->empty() && runningThreadIDs->contains(*target);
}

void ProjectChatClient::toggleTraceExpansion(const std::string& key, const ChatTurnTrace& trace) {
  const auto stored = traceManualExpansion->find(key);
  const bool expanded = stored != traceManualExpansion->end() ? stored->second : !trace.isSettled();
  traceManualExpansion.modify([&](auto& all) { all.insert_or_assign(key, !expanded); });
}

// --- The turn's status -------------------------------------------------------------------

std::optional<std::string> ProjectChatClient::turnStatusText(
    const Uuid& roomID, const std::optional<std::string>& threadID) const {
  if (approvals_.has(roomID, threadID)) return kWaitingForApproval;
  if (!isThreadRunning(roomID, threadID)) return std::nullopt;
  const CachedChatRoom* loaded = registry_.inMemory(roomID);
  if (loaded == nullptr || loaded->lines.empty()) return kWorking;
  std::optional<std::string> activeTurn;
  if (const auto settings = roomSettings->find(roomID);
      settings != roomSettings->end() && hasActiveTurn(settings->second)) {
    activeTurn = settings->second.activeTurnID;
  }
  // Without an active turn (an empty one names none) any turn's line counts.
  const auto ofTurn = [&](const ChatLine& line) {
    return !activeTurn || line.codexTurnID == activeTurn;
  };
  // Newest first; reverse iterators, since the fuzz build's clang cannot take
  // libstdc++'s range views.
  const std::vector<ChatLine>& lines = loaded->lines;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const ChatLine& line = *it;
    if (line.role == "trace" && line.turnTrace && ofTurn(line) &&
        line.turnTrace->turnStatus == ChatTraceStepStatus::running) {
      return std::string(liveStatusText(*line.turnTrace));
    }
  }
  const auto answer = std::find_if(lines.rbegin(), lines.rend(), [&](const ChatLine& line) {
    return line.role == "assistant" && line.isStreaming == true && ofTurn(line);
  });
  if (answer == lines.rend() || Unicode::trimWhitespaceAndNewlines(answer->text).empty())
    return kWorking;
  return kReplying;
}

// --- Controls of the selected chat's turn ------------------------------------------------

void ProjectChatClient::steerTurn(const std::string& text) {
  const std::string steer(Unicode::trimWhitespaceAndNewlines(text));
  if (steer.empty() || steer.size() > kMaxTextBytes) return;
  if (!room.get() || !ready.get()) return;
  registry_.flush();
  const Uuid roomID = *room.get();
  const auto settings = currentThreadSettings();
  const std::optional<std::string> turnID = settings ? settings->activeTurnID : std::nullopt;
  ChatLine line{.id = Uuid::random(), .role = "user", .text = steer, .date = loop_.wallNow()};
  line.delivery = localSend ? ChatDeliveryState::delivered : ChatDeliveryState::sending;
  line.origin = MessageOrigin::client;
  line.codexTurnID = turnID;
  appendLine({line}, roomID, project.get(), thread.get(), std::nullopt, std::nullopt);
  window_.saveDraft("", true);

  ChatPacket packet{.kind = "steerTurn", .request = line.id};
  packet.clientMessageID = line.id;
  packet.room = roomID;
  packet.project = project.get();
  packet.thread = thread.get();
  packet.text = steer;
  packet.turnID = turnID;
  // Steers have no outbox (the computer does not recognise a repeated one):
  // a refused one goes back into the composer rather than wait for ever.
  if (!sendPacket(packet)) sending_.retractRejectedLine(line.id, roomID);
}

void ProjectChatClient::interruptTurn() {
  if (!room.get() || !ready.get()) return;
  const auto settings = currentThreadSettings();
  ChatPacket packet{.kind = "interruptTurn"};
  packet.room = room.get();
  packet.project = project.get();
  packet.thread = thread.get();
  packet.turnID = settings ? settings->activeTurnID : std::nullopt;
  sendPacket(packet);
}

void ProjectChatClient::sendQueueAction(const ChatQueueActionRequest& action) {
  if (!room.get() || !ready.get()) return;
  ChatPacket packet{.kind = "queueAction"};
  packet.room = room.get();
  packet.project = project.get();
  packet.thread = thread.get();
  packet.queueAction = action;
  sendPacket(packet);
}

void ProjectChatClient::startSideChat(const ChatSlashActionRequest& action,
                                      const std::optional<Uuid>& roomID,
                                      const std::optional<std::string>& projectID) {
  std::optional<Uuid> target = roomID ? roomID : room.get();
  if (!target) target = newChat();
  if (!target || !ready.get()) {
    notice.set(kConnectAndChooseAProject);
    return;
  }
  const auto held = registry_.room(*target);
  std::optional<std::string> targetProject = projectID ? projectID : project.get();
  if (!targetProject && held) targetProject = held->project;
  const std::optional<std::string> targetThread =
      held && held->thread ? held->thread : thread.get();
  if (action.command == ChatSlashActionRequest::Command::side && action.argument &&
      !action.argument->empty()) {
    activeSideChat.set(ChatSideChatReply{.parentThreadID = targetThread.value_or(""),
                                         .question = *action.argument,
                                         .isStreaming = true});
  }
  ChatPacket packet{.kind = "slashAction"};
  packet.room = target;
  packet.project = targetProject;
  packet.thread = targetThread;
  packet.slashAction = action;
  sendPacket(packet);
}

}  // namespace hx
