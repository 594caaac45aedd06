// Answers to the computer's approvals, the small lookups beside them (a
// thread's running state, a trace's expansion), the one-line status of a
// chat's turn, and the controls of the selected chat's turn: steering,
// interrupting, the queue and slash actions.

#include <algorithm>

#include "core/chat/chat_trace_presentation.h"
#include "core/codec/unicode_text.h"
#include "remote/chat/project_chat_client.h"

namespace hx {

// --- Approvals ------------------------------------------------------------------------------

void ProjectChatClient::answerApproval(const ChatApproval& approval, bool accept) {
  if (accept) return answerApproval(approval, std::string("accept"), true, std::nullopt);
  std::string decision = "decline";
  if (approval.decisions) {
    const auto destructive =
        std::ranges::find(*approval.decisions, true, &ChatApproval::DecisionOption::destructive);
    if (destructive != approval.decisions->end()) decision = destructive->id;
  }
  answerApproval(approval, decision, false, std::nullopt);
}

void ProjectChatClient::answerApproval(
    const ChatApproval& approval, const std::optional<std::string>& decision,
    std::optional<bool> accepted,
    const std::optional<std::map<std::string, std::string>>& answers) {
  if (!ready.get()) return;
  const auto& list = approvals.get();
  const auto found = std::ranges::find(list, approval.id, &ChatApproval::id);
  if (found == list.end()) return;
  const auto place = found - list.begin();
  const ChatApproval answered = *found;
  if (!accepted)
    accepted = decision == "accept" || decision == "acceptForSession" || answers.has_value();
  approvals.modify([&](std::vector<ChatApproval>& all) {
    std::erase_if(all, [&](const ChatApproval& a) { return a.id == approval.id; });
  });

  ChatPacket packet{.kind = "approvalAnswer", .request = approval.id};
  packet.room = approval.room ? approval.room : room.get();
  packet.accepted = accepted;
  packet.approvalDecision = decision;
  packet.questionAnswers = answers;
  if (sendPacket(packet)) return;
  // Codex keeps waiting for an answer that never left: the question stays.
  approvals.modify([&](std::vector<ChatApproval>& all) {
    all.insert(all.begin() + std::min<std::ptrdiff_t>(place, std::ssize(all)), answered);
  });
  toast.set(kMessageFailed);
}

void ProjectChatClient::dropApprovals(const std::string& threadID, const std::vector<Uuid>& rooms) {
  const auto dropped = [&](const ChatApproval& a) {
    return a.threadID == threadID || (a.room && std::ranges::find(rooms, *a.room) != rooms.end());
  };
  if (std::ranges::none_of(approvals.get(), dropped)) return;
  approvals.modify([&](std::vector<ChatApproval>& all) { std::erase_if(all, dropped); });
}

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
  if (!approvalsForRoom(roomID, threadID).empty()) return kWaitingForApproval;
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
  saveDraft("", true);

  ChatPacket packet{.kind = "steerTurn", .request = line.id};
  packet.clientMessageID = line.id;
  packet.room = roomID;
  packet.project = project.get();
  packet.thread = thread.get();
  packet.text = steer;
  packet.turnID = turnID;
  // Steers have no outbox (the computer does not recognise a repeated one):
  // a refused one goes back into the composer rather than wait for ever.
  if (!sendPacket(packet)) retractRejectedLine(line.id, roomID);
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
