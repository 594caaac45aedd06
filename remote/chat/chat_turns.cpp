#include "remote/chat/chat_turns.h"

#include <algorithm>
#include <utility>

#include "core/chat/chat_trace_presentation.h"
#include "core/codec/unicode_text.h"

namespace hx {

ChatTurns::ChatTurns(EventLoop& loop, Shown shown, ChatRoomRegistry& rooms,
                     const ChatApprovals& approvals, Link link)
    : loop_(loop), shown_(shown), rooms_(rooms), approvals_(approvals), link_(std::move(link)) {}

bool ChatTurns::hasActiveTurn(const ChatThreadLiveSettings& settings) {
  return settings.activeTurnID && !settings.activeTurnID->empty();
}

const ChatThreadLiveSettings* ChatTurns::settingsOf(const Uuid& room) const {
  const auto& all = shown_.roomSettings.get();
  const auto found = all.find(room);
  return found == all.end() ? nullptr : &found->second;
}

// --- The turn's state ----------------------------------------------------------------------

bool ChatTurns::isThreadRunning(const std::optional<Uuid>& roomID,
                                const std::optional<std::string>& threadID) const {
  if (roomID) {
    if (const auto* settings = settingsOf(*roomID); settings && hasActiveTurn(*settings)) {
      return true;
    }
  }
  std::optional<std::string> target = threadID;
  if (!target) {
    if (!roomID) return false;
    target = link_.roomThread(*roomID);
  }
  return target && !target->empty() && shown_.runningThreadIDs->contains(*target);
}

bool ChatTurns::isCurrentTurnActive() const {
  if (const auto room = link_.selected().room) {
    if (const auto* settings = settingsOf(*room); settings && hasActiveTurn(*settings)) {
      return true;
    }
  }
  return std::ranges::any_of(shown_.lines.get(), [](const ChatLine& line) {
    return line.isStreaming == true || (line.role == "trace" && line.turnTrace &&
                                        line.turnTrace->turnStatus == ChatTraceStepStatus::running);
  });
}

void ChatTurns::toggleTraceExpansion(const std::string& key, const ChatTurnTrace& trace) {
  const auto& all = shown_.traceManualExpansion.get();
  const auto stored = all.find(key);
  const bool expanded = stored != all.end() ? stored->second : !trace.isSettled();
  shown_.traceManualExpansion.modify(
      [&](auto& edited) { edited.insert_or_assign(key, !expanded); });
}

std::optional<std::string> ChatTurns::turnStatusText(
    const Uuid& roomID, const std::optional<std::string>& threadID) const {
  if (approvals_.has(roomID, threadID)) return kWaitingForApproval;
  if (!isThreadRunning(roomID, threadID)) return std::nullopt;
  const CachedChatRoom* loaded = rooms_.inMemory(roomID);
  if (loaded == nullptr || loaded->lines.empty()) return kWorking;
  std::optional<std::string> activeTurn;
  if (const auto* settings = settingsOf(roomID); settings && hasActiveTurn(*settings)) {
    activeTurn = settings->activeTurnID;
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

std::vector<ChatQueuedSubmissionItem> ChatTurns::currentQueuedItems() const {
  const auto room = link_.selected().room;
  if (!room) return {};
  const auto& queues = shown_.queuedItems.get();
  const auto found = queues.find(*room);
  return found == queues.end() ? std::vector<ChatQueuedSubmissionItem>{} : found->second;
}

// --- Controls of the selected chat's turn ------------------------------------------------

void ChatTurns::steerTurn(const std::string& text) {
  const std::string steer(Unicode::trimWhitespaceAndNewlines(text));
  if (steer.empty() || steer.size() > kMaxTextBytes) return;
  const Chat chat = link_.selected();
  if (!chat.room || !link_.ready()) return;
  rooms_.flush();
  const Uuid roomID = *chat.room;
  std::optional<std::string> turnID;
  if (const auto* settings = settingsOf(roomID)) turnID = settings->activeTurnID;
  ChatLine line{.id = Uuid::random(), .role = "user", .text = steer, .date = loop_.wallNow()};
  line.delivery = link_.local() ? ChatDeliveryState::delivered : ChatDeliveryState::sending;
  line.origin = MessageOrigin::client;
  line.codexTurnID = turnID;
  link_.showSteer(line);

  ChatPacket packet{.kind = "steerTurn", .request = line.id};
  packet.clientMessageID = line.id;
  packet.room = roomID;
  packet.project = chat.project;
  packet.thread = chat.thread;
  packet.text = steer;
  packet.turnID = turnID;
  // Steers have no outbox (the computer does not recognise a repeated one):
  // a refused one goes back into the composer rather than wait for ever.
  if (!link_.send(packet)) link_.retract(line.id, roomID);
}

void ChatTurns::interruptTurn() {
  const Chat chat = link_.selected();
  if (!chat.room || !link_.ready()) return;
  ChatPacket packet{.kind = "interruptTurn"};
  packet.room = chat.room;
  packet.project = chat.project;
  packet.thread = chat.thread;
  if (const auto* settings = settingsOf(*chat.room)) packet.turnID = settings->activeTurnID;
  link_.send(packet);
}

void ChatTurns::sendQueueAction(const ChatQueueActionRequest& action) {
  const Chat chat = link_.selected();
  if (!chat.room || !link_.ready()) return;
  ChatPacket packet{.kind = "queueAction"};
  packet.room = chat.room;
  packet.project = chat.project;
  packet.thread = chat.thread;
  packet.queueAction = action;
  link_.send(packet);
}

void ChatTurns::startSideChat(const ChatSlashActionRequest& action,
                              const std::optional<Uuid>& roomID,
                              const std::optional<std::string>& projectID) {
  std::optional<Uuid> target = roomID ? roomID : link_.selected().room;
  if (!target) target = link_.newChat();
  if (!target || !link_.ready()) {
    shown_.notice.set(kConnectAndChooseAProject);
    return;
  }
  // A new chat may have become the selected one.
  const Chat now = link_.selected();
  const auto held = rooms_.room(*target);
  std::optional<std::string> targetProject = projectID ? projectID : now.project;
  if (!targetProject && held) targetProject = held->project;
  const std::optional<std::string> targetThread = held && held->thread ? held->thread : now.thread;
  if (action.command == ChatSlashActionRequest::Command::side && action.argument &&
      !action.argument->empty()) {
    shown_.activeSideChat.set(ChatSideChatReply{.parentThreadID = targetThread.value_or(""),
                                                .question = *action.argument,
                                                .isStreaming = true});
  }
  ChatPacket packet{.kind = "slashAction"};
  packet.room = target;
  packet.project = targetProject;
  packet.thread = targetThread;
  packet.slashAction = action;
  link_.send(packet);
}

// --- The host's packets ------------------------------------------------------------------

void ChatTurns::onQueueUpdated(const ChatPacket& packet) {
  const auto target = link_.resolveRoom(packet);
  if (!target) return;
  shown_.queuedItems.modify([&](auto& queues) {
    queues[*target] = packet.queueItems.value_or(std::vector<ChatQueuedSubmissionItem>{});
  });
}

void ChatTurns::onSideChatReply(const ChatPacket& packet) {
  if (packet.sideChat) shown_.activeSideChat.set(packet.sideChat);
}

void ChatTurns::reset() {
  shown_.queuedItems.set({});
  shown_.activeSideChat.set(std::nullopt);
}

}  // namespace hx
