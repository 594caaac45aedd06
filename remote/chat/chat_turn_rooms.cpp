#include "remote/chat/chat_turn_rooms.h"

#include <algorithm>
#include <utility>

#include "core/chat/line_milliseconds.h"
#include "remote/chat/chat_turns.h"
#include "remote/chatrooms/chat_room_merge.h"
#include "remote/chatrooms/chat_room_rules.h"

namespace hx {

namespace {

constexpr const char* kUnknownRoomTitle = "Codex";

// What a selected room shows more of after a page of older history.
constexpr int kOlderPageLines = 20;

// The selected room grows by the lines a streamed packet added, up to all.
constexpr std::size_t kStreamedWindowGrowth = 2;

}  // namespace

ChatTurnRooms::ChatTurnRooms(EventLoop& loop, ChatRoomRegistry& registry, ChatHistoryWindow& window,
                             Shown shown, Link link)
    : loop_(loop), registry_(registry), window_(window), shown_(shown), link_(std::move(link)) {}

// --- Lines and history pages ------------------------------------------------------------

void ChatTurnRooms::mergeIncomingLines(const ChatPacket& packet, const Uuid& roomID, bool older) {
  const bool initialSync = shown_.initialSyncProgress->has_value();
  CachedChatRoom merged;
  if (auto found = registry_.room(roomID)) {
    merged = std::move(*found);
  } else {
    merged = ChatRoomMerge::newRoom(roomID, packet, link_.projectName(packet.project),
                                    ChatRooms::kDistantPast);
  }
  ChatRoomMerge::mergeLines(merged, packet, older, initialSync);

  const CachedChatRoom* loaded = registry_.inMemory(roomID);
  // A packet that brings nothing new writes nothing.
  const bool unchanged =
      loaded != nullptr && *loaded == merged && !registry_.writeFailed(roomID) && !initialSync;
  if (!unchanged) registry_.mutate(merged, older, initialSync);

  if (shown_.room.get() != roomID) return;
  if (older) window_.setVisibleCount(static_cast<int>(shown_.lines->size()) + kOlderPageLines);
  window_.publish(merged);
  shown_.project.set(merged.project);
  shown_.thread.set(merged.thread);
}

// --- Streamed turns -----------------------------------------------------------------------

CachedChatRoom* ChatTurnRooms::turnRoom(const ChatPacket& packet, const std::string& turnID,
                                        bool running) {
  const auto roomID = link_.resolveRoom(packet);
  if (!roomID) return nullptr;
  CachedChatRoom* held = registry_.held(*roomID);
  if (held == nullptr) {
    held = &registry_.hold(ChatRoomMerge::newRoom(
        *roomID, packet, link_.projectName(packet.project), loop_.wallNow()));
  }
  CachedChatRoom& target = *held;
  ChatRoomMerge::takeProjectAndThread(target, packet);
  if (!running) return held;

  const auto settings = shown_.roomSettings->find(*roomID);
  if (settings == shown_.roomSettings->end() || settings->second.activeTurnID != turnID) {
    ChatThreadLiveSettings live = settings == shown_.roomSettings->end()
                                      ? ChatThreadLiveSettings{.threadID = target.thread}
                                      : settings->second;
    live.activeTurnID = turnID;
    shown_.roomSettings.modify([&](auto& all) { all.insert_or_assign(*roomID, std::move(live)); });
  }
  const std::string key = ChatRoomMerge::threadKey(target, packet);
  if (!key.empty() && !shown_.runningThreadIDs->contains(key)) {
    shown_.runningThreadIDs.modify([&](std::set<std::string>& ids) { ids.insert(key); });
  }
  return held;
}

void ChatTurnRooms::storeStreamedRoom(CachedChatRoom& changed) {
  changed.updatedAt = loop_.wallNow();
  registry_.upsertSummary(changed, true);
  registry_.schedulePersist(changed.id);
  if (shown_.room.get() != changed.id) return;
  const std::size_t grown =
      std::min(shown_.lines->size() + kStreamedWindowGrowth, changed.lines.size());
  window_.grow(static_cast<int>(grown));
  window_.publish(changed);
  shown_.project.set(changed.project);
  shown_.thread.set(changed.thread);
}

void ChatTurnRooms::applyStreamDelta(const ChatPacket& packet) {
  if (!packet.streamDelta) return;
  const ChatStreamDeltaPayload& delta = *packet.streamDelta;
  CachedChatRoom* target = turnRoom(packet, delta.turnID, true);
  if (target == nullptr) return;
  ChatRoomMerge::applyStreamDelta(*target, delta, ChatRoomMerge::threadKey(*target, packet),
                                  loop_.wallNow());
  storeStreamedRoom(*target);
}

void ChatTurnRooms::applyTraceUpdate(const ChatPacket& packet) {
  if (!packet.turnTrace || packet.turnTrace->steps.empty()) return;
  const ChatTurnTrace& trace = *packet.turnTrace;
  CachedChatRoom* target =
      turnRoom(packet, trace.turnID, trace.turnStatus == ChatTraceStepStatus::running);
  if (target == nullptr) return;
  ChatRoomMerge::applyTraceUpdate(*target, trace, ChatRoomMerge::threadKey(*target, packet),
                                  loop_.wallNow());
  storeStreamedRoom(*target);
}

// --- The end of a turn -----------------------------------------------------------------

void ChatTurnRooms::applyTurnStateChange(const ChatPacket& packet) {
  const auto roomID = link_.resolveRoom(packet);
  const auto& settings = packet.threadSettings;
  std::optional<std::string> threadID = packet.thread;
  if (!threadID && settings && settings->threadID) threadID = settings->threadID;
  if (!threadID && roomID) threadID = link_.roomThread(*roomID);

  bool finished = true;
  if (settings && settings->activeTurnID) {
    finished = settings->activeTurnID->empty();
  } else if (packet.turnID) {
    finished = packet.turnID->empty();
  }
  const bool wasRunning = threadID && shown_.runningThreadIDs->contains(*threadID);
  if (threadID && !threadID->empty() && wasRunning == finished) {
    shown_.runningThreadIDs.modify([&](std::set<std::string>& ids) {
      if (finished) {
        ids.erase(*threadID);
      } else {
        ids.insert(*threadID);
      }
    });
  }
  if (roomID) {
    ChatThreadLiveSettings live;
    if (settings) {
      live = *settings;
    } else {
      const auto held = shown_.roomSettings->find(*roomID);
      live = held == shown_.roomSettings->end() ? ChatThreadLiveSettings{.threadID = threadID}
                                                : held->second;
      live.activeTurnID = packet.turnID;
    }
    shown_.roomSettings.modify([&](auto& all) { all.insert_or_assign(*roomID, std::move(live)); });
  }
  registry_.regroup();

  const ChatTraceStepStatus state = ChatRoomMerge::turnEndState(packet.text);
  if (wasRunning && finished && link_.tellsEndedTurns()) {
    std::optional<CachedChatRoom> named;
    if (roomID) named = registry_.room(*roomID);
    link_.turnEnded(named ? named->title : std::string(kUnknownRoomTitle),
                    std::string(ChatRoomMerge::turnEndNotice(state)));
  }
  if (!roomID) return;
  // Another turn of the thread still runs: its lines keep streaming.
  if (ChatTurns::hasActiveTurn(shown_.roomSettings->at(*roomID))) return;
  auto ended = registry_.room(*roomID);
  if (!ended) return;
  if (!ChatRoomMerge::endTurns(*ended, state, lineMilliseconds(loop_.wallNow()))) return;
  registry_.mutate(*ended, false, false);
  if (shown_.room.get() == *roomID) window_.publish(*ended);
}

}  // namespace hx
