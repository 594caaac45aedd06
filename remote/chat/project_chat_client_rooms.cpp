// Rooms and their lines: how lines enter a room, how a changed room is
// stored, which room is selected, and the lookup of a room in memory, the
// store and the host index.

#include <algorithm>
#include <ranges>

#include "core/chat/chat_trace_presentation.h"
#include "core/chat/line_milliseconds.h"
#include "remote/chat/project_chat_client.h"
#include "remote/chatrooms/chat_room_order.h"
#include "remote/chatrooms/chat_room_rules.h"

namespace hx {

namespace {

ChatLine* lineWithID(CachedChatRoom& room, const Uuid& id) {
  const auto found = std::ranges::find(room.lines, id, &ChatLine::id);
  return found == room.lines.end() ? nullptr : &*found;
}

// Whether a "changes" line's text and revision give way to the incoming
// one's; a missing incoming revision counts as 0, and a higher stored
// revision never gives way.
bool takesChangeRevision(const ChatLine& stored, const ChatLine& incoming) {
  const std::int64_t revision = incoming.changeRevision.value_or(0);
  const bool textsDiffer = stored.text != incoming.text;
  if (!stored.changeRevision) {
    return revision >= 0 && (incoming.changeRevision.has_value() || textsDiffer);
  }
  const std::int64_t held = *stored.changeRevision;
  return held < revision || (held == revision && incoming.changeRevision && textsDiffer) ||
         (held <= 0 && !incoming.changeRevision);
}

// The known-line rules: what an incoming line with the id of a stored one
// changes in it. True when anything changed.
bool updateKnownLine(ChatLine& stored, const ChatLine& incoming) {
  bool changed = false;
  if (incoming.attachment && incoming.attachment->transferID) {
    // The local files are this device's own, never the computer's.
    ChatAttachmentMeta attachment = *incoming.attachment;
    attachment.localFiles = stored.attachment ? stored.attachment->localFiles : std::nullopt;
    if (stored.attachment != attachment) {
      stored.attachment = std::move(attachment);
      changed = true;
    }
  }
  if (incoming.role == "changes" && takesChangeRevision(stored, incoming) &&
      (stored.text != incoming.text || stored.changeRevision != incoming.changeRevision)) {
    stored.text = incoming.text;
    stored.changeRevision = incoming.changeRevision;
    changed = true;
  }
  if (incoming.role == "trace" && incoming.turnTrace) {
    ChatTurnTrace trace = *incoming.turnTrace;
    if (stored.turnTrace && stored.turnTrace->hasFinalAnswer) trace.hasFinalAnswer = true;
    if (stored.turnTrace != trace) {
      stored.text = summaryTitle(trace);
      stored.turnTrace = std::move(trace);
      changed = true;
    }
  }
  if (incoming.role == "assistant" &&
      (stored.text != incoming.text || stored.isStreaming != incoming.isStreaming ||
       (incoming.isCommentary && incoming.isCommentary != stored.isCommentary))) {
    stored.text = incoming.text;
    stored.isStreaming = incoming.isStreaming;
    if (incoming.isCommentary) stored.isCommentary = incoming.isCommentary;
    changed = true;
  }
  return changed;
}

// A streamed answer takes the incoming version of itself in place. True when
// its turn sequence moved (the room must be sorted again).
bool updateStreamedAnswer(ChatLine& stored, const ChatLine& incoming) {
  stored.text = incoming.text;
  stored.isStreaming = incoming.isStreaming == true;
  if (incoming.isCommentary) stored.isCommentary = incoming.isCommentary;
  if (incoming.codexItemID) stored.codexItemID = incoming.codexItemID;
  if (incoming.turnSequence > 0 && incoming.turnSequence != stored.turnSequence) {
    stored.turnSequence = incoming.turnSequence;
    return true;
  }
  return false;
}

// Closes the traces of a turn answered up to `sequence` (every one for 0).
bool closeTraces(CachedChatRoom& target, const std::string& turnID, std::int64_t sequence) {
  bool changed = false;
  for (ChatLine& line : target.lines) {
    if (line.role != "trace" || line.codexTurnID != turnID) continue;
    if (sequence != 0 && line.turnSequence > sequence) continue;
    // A trace line without its trace has nothing to close.
    if (!line.turnTrace || line.turnTrace->hasFinalAnswer) continue;
    line.turnTrace->hasFinalAnswer = true;
    if (line.turnTrace->turnStatus == ChatTraceStepStatus::running) {
      line.turnTrace->finish(ChatTraceStepStatus::completed, std::nullopt);
    }
    line.text = summaryTitle(*line.turnTrace);
    changed = true;
  }
  return changed;
}

}  // namespace

// --- Identity and names ---------------------------------------------------------------

std::string ProjectChatClient::projectName(const std::optional<std::string>& projectID) const {
  return ChatRooms::projectName(projects.get(), projectID);
}

// --- Lines ------------------------------------------------------------------------------

void ProjectChatClient::appendLine(std::vector<ChatLine> incoming, const Uuid& roomID,
                                   const std::optional<std::string>& projectID,
                                   const std::optional<std::string>& threadID,
                                   const std::optional<std::string>& title,
                                   const std::optional<std::string>& turnID, RoomSave save) {
  // The room is merged where memory holds it: a packet costs what it changes,
  // not a copy of the room.
  CachedChatRoom* held = registry_.held(roomID);
  const bool made = held == nullptr;
  if (made) {
    held = &registry_.hold(CachedChatRoom{.id = roomID,
                                          .project = projectID,
                                          .title = title ? *title : projectName(projectID),
                                          .thread = threadID,
                                          .updatedAt = ChatRooms::kDistantPast});
  }
  CachedChatRoom& target = *held;
  const bool binding = turnID && !turnID->empty();
  bool changed = false;
  if (binding) {
    ChatRooms::bindTurnToUserLine(*turnID, target, std::nullopt);
    changed = true;
  }
  // The ids this batch brought, also of lines it dropped; the room's own are
  // looked up in its lines.
  std::set<Uuid> seen;
  const auto known = [&](const Uuid& id) {
    return !seen.insert(id).second || lineWithID(target, id) != nullptr;
  };
  const bool hadLines = !target.lines.empty();
  const WallTime firstDate = hadLines ? target.lines.front().date : ChatRooms::kDistantPast;
  const WallTime lastDate = hadLines ? target.lines.back().date : ChatRooms::kDistantPast;
  const WallTime visibleEnd = lines->empty() ? ChatRooms::kDistantPast : lines->back().date;
  std::size_t appended = 0;
  std::size_t appendedAtEnd = 0;
  bool sort = false;

  for (ChatLine line : incoming) {
    if (known(line.id)) {
      ChatLine* stored = lineWithID(target, line.id);
      if (stored == nullptr) continue;
      changed |= updateKnownLine(*stored, line);
      if (line.role == "assistant" && line.isReplyPreview != true && line.codexTurnID) {
        changed |= closeTraces(target, *line.codexTurnID, line.turnSequence);
      }
      continue;
    }
    if (target.hasOlderLocalLines && hadLines && line.date <= firstDate &&
        registry_.storeHoldsLine(line.id, target.id)) {
      continue;
    }
    if (line.role == "progress" && line.codexTurnID &&
        hasTraceLine(target.lines, *line.codexTurnID)) {
      continue;
    }
    if (line.isReplyPreview == true) {
      if (line.codexTurnID && hasFinalAssistantLine(target.lines, *line.codexTurnID)) continue;
    } else if (line.role == "assistant" && line.codexTurnID) {
      changed |= closeTraces(target, *line.codexTurnID, line.turnSequence);
      const auto streamed = std::ranges::find_if(target.lines, [&](const ChatLine& stored) {
        return ChatRooms::isMatchingAssistantLine(stored, *line.codexTurnID, line);
      });
      if (streamed != target.lines.end()) {
        sort |= updateStreamedAnswer(*streamed, line);
        changed = true;
        continue;
      }
    }
    if (binding && !line.codexTurnID && !line.isLocalOnly()) line.codexTurnID = *turnID;
    if (hadLines && line.date < lastDate) sort = true;
    if (line.date >= visibleEnd) ++appendedAtEnd;
    target.lines.push_back(std::move(line));
    ++appended;
  }

  if (sort || hasCodexTurnContent(incoming))
    ChatRoomOrder::sortLinesStably(target.lines, false, {});
  if (projectID && projectID != target.project) {
    target.project = projectID;
    changed = true;
  }
  if (threadID && !threadID->empty() && threadID != target.thread) {
    target.thread = threadID;
    changed = true;
  }
  if (title && *title != target.title) {
    target.title = *title;
    changed = true;
  }
  if (appended == 0 && !changed) {
    // A room nothing filled is not kept.
    if (made) registry_.discard(roomID);
    return;
  }
  if (appended > 0) {
    const WallTime latest = std::ranges::max(incoming, {}, &ChatLine::date).date;
    if (latest >= target.updatedAt) target.updatedAt = latest;
    if (binding || std::ranges::any_of(
                       incoming, [](const ChatLine& l) { return l.codexTurnID.has_value(); })) {
      target.lastSyncedTimestampMs =
          std::max(target.lastSyncedTimestampMs.value_or(0), lineMilliseconds(latest));
    }
  }
  if (save == RoomSave::debounced) {
    registry_.upsertSummary(target, true);
    registry_.schedulePersist(target.id);
  } else {
    registry_.storeHeld(target, false, false);
  }
  if (room.get() != target.id) return;
  window_.grow(static_cast<int>(lines->size() + appendedAtEnd));
  window_.publish(target);
  project.set(target.project);
  thread.set(target.thread);
}

// --- Selecting rooms ---------------------------------------------------------------------

void ProjectChatClient::enterRoom(const CachedChatRoom& entered, bool remember) {
  if (const auto previous = room.get(); previous && *previous != entered.id && registry_.hostID()) {
    // It is read back from the store when needed; a room whose changes the
    // store does not hold yet stays.
    registry_.releaseIfSaved(*previous);
  }
  registry_.hold(entered);
  room.set(entered.id);
  project.set(entered.project);
  thread.set(entered.thread);
  window_.show(entered);
  draft.set(entered.draft);
  scrollID.set(entered.scrollID);
  roomEntryToken.set(roomEntryToken.get() + 1);
  if (!remember) return;
  registry_.index().selected = entered.id;
  registry_.upsertSummary(entered, true);
  registry_.saveIndex();
}

CachedChatRoom& ProjectChatClient::loadedSelectedRoom() {
  const Uuid id = *room.get();
  if (CachedChatRoom* held = registry_.held(id)) return *held;
  return registry_.hold(CachedChatRoom{.id = id,
                                       .project = project.get(),
                                       .title = projectName(project.get()),
                                       .thread = thread.get(),
                                       .lines = lines.get(),
                                       .updatedAt = loop_.wallNow()});
}

}  // namespace hx
