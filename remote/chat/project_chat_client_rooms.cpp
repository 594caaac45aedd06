// Rooms and their lines: how lines enter a room, how a changed room is
// stored, which room is selected, the composer's draft, clearing a room, and
// the lookup of a room in memory, the store and the host index.

#include <algorithm>
#include <ranges>

#include "core/chat/chat_trace_presentation.h"
#include "core/chat/line_milliseconds.h"
#include "platform/runtime/log.h"
#include "remote/chatrooms/chat_room_order.h"
#include "remote/chatrooms/chat_room_rules.h"
#include "remote/chat/project_chat_client.h"

namespace hx {

namespace {

const Logger roomsLog("chat");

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

Uuid ProjectChatClient::stableRoomID(const std::string& projectID,
                                     const std::string& threadID) const {
  return ChatRooms::stableRoomID(storageHostID_, projectID, threadID);
}

std::string ProjectChatClient::projectName(const std::optional<std::string>& projectID) const {
  return ChatRooms::projectName(projects.get(), projectID);
}

bool ProjectChatClient::isRoomSyncInFlight(const Uuid& roomID) const {
  return std::ranges::any_of(initialInFlightRooms_,
                             [&](const auto& entry) { return entry.second.id == roomID; });
}

// --- Lines ------------------------------------------------------------------------------

void ProjectChatClient::appendLine(std::vector<ChatLine> incoming, const Uuid& roomID,
                                   const std::optional<std::string>& projectID,
                                   const std::optional<std::string>& threadID,
                                   const std::optional<std::string>& title,
                                   const std::optional<std::string>& turnID, RoomSave save) {
  // The room is merged where memory holds it: a packet costs what it changes,
  // not a copy of the room.
  CachedChatRoom* held = heldRoom(roomID);
  const bool made = held == nullptr;
  if (made) {
    held = &loadedRooms_
                .insert_or_assign(roomID,
                                  CachedChatRoom{.id = roomID,
                                                 .project = projectID,
                                                 .title = title ? *title : projectName(projectID),
                                                 .thread = threadID,
                                                 .updatedAt = ChatRooms::kDistantPast})
                .first->second;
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
    if (target.hasOlderLocalLines && hadLines && line.date <= firstDate && storageHostID_) {
      bool stored = false;
      try {
        stored = store_.containsLine(line.id, target.id, *storageHostID_);
      } catch (const std::exception& e) {
        // Kept: a line shown twice is better than a line lost.
        roomsLog.warning("room " + target.id.toString() + " not searched: " + e.what());
      }
      if (stored) continue;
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
    if (made) loadedRooms_.erase(roomID);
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
    upsertRoomSummary(target, true);
    schedulePersist(target.id);
  } else {
    storeHeldRoom(target, false, false);
  }
  if (room.get() != target.id) return;
  visibleLimit_ = std::max(visibleLimit_, static_cast<int>(lines->size() + appendedAtEnd));
  publishLines(target);
  project.set(target.project);
  thread.set(target.thread);
}

// --- Storing and selecting rooms ------------------------------------------------------

void ProjectChatClient::mutateRoom(const CachedChatRoom& changed, bool prependingOlder,
                                   bool quiet) {
  std::optional<CachedChatRoom> previous;
  if (const auto found = loadedRooms_.find(changed.id); found != loadedRooms_.end()) {
    previous = found->second;
  }
  loadedRooms_.insert_or_assign(changed.id, changed);
  upsertRoomSummary(changed, !quiet);
  persistRoomNow(changed, previous, prependingOlder);
  if (!quiet) saveHostIndex();
}

void ProjectChatClient::storeHeldRoom(const CachedChatRoom& changed, bool prependingOlder,
                                      bool quiet) {
  upsertRoomSummary(changed, !quiet);
  // Memory holds only the changed room: the saves' record of what the store
  // holds is the baseline.
  persistRoomNow(changed, std::nullopt, prependingOlder);
  if (!quiet) saveHostIndex();
}

void ProjectChatClient::enterRoom(const CachedChatRoom& entered, bool remember) {
  if (const auto previous = room.get(); previous && *previous != entered.id && storageHostID_) {
    // It is read back from the store when needed; a room whose changes the
    // store does not hold yet stays.
    if (dirtyRoomID_ != previous && !saves_.hasUnsaved(*previous)) {
      loadedRooms_.erase(*previous);
      saves_.forget(*previous);
    }
  }
  loadedRooms_.insert_or_assign(entered.id, entered);
  room.set(entered.id);
  project.set(entered.project);
  thread.set(entered.thread);
  showRoom(entered);
  draft.set(entered.draft);
  scrollID.set(entered.scrollID);
  roomEntryToken.set(roomEntryToken.get() + 1);
  if (!remember) return;
  hostCache_.selected = entered.id;
  upsertRoomSummary(entered, true);
  saveHostIndex();
}

CachedChatRoom& ProjectChatClient::loadedSelectedRoom() {
  const Uuid id = *room.get();
  if (!cachedRoom(id)) {
    loadedRooms_.insert_or_assign(id, CachedChatRoom{.id = id,
                                                     .project = project.get(),
                                                     .title = projectName(project.get()),
                                                     .thread = thread.get(),
                                                     .lines = lines.get(),
                                                     .updatedAt = loop_.wallNow()});
  }
  return loadedRooms_.at(id);
}

void ProjectChatClient::saveDraft(const std::string& text, bool saveNow) {
  if (text == draft.get()) return;
  draft.set(text);
  if (!room.get()) return;
  CachedChatRoom& target = loadedSelectedRoom();
  target.draft = text;
  upsertRoomSummary(target, true);
  if (!saveNow) return schedulePersist(target.id);
  persistRoomNow(target, target, false);
  saveHostIndex();
}

void ProjectChatClient::clearCurrentChat() {
  if (!room.get()) return;
  auto target = cachedRoom(*room.get());
  if (!target) return;
  if (storageHostID_) {
    try {
      store_.deleteRooms(target->id, *storageHostID_);
    } catch (const std::exception& e) {
      roomsLog.error("room " + target->id.toString() + " not cleared: " + e.what());
      toast.set(kCouldNotClearChats);
      return;
    }
    saves_.forget(target->id);
    sendSavedLineAcks(target->id);
  }
  if (target->thread) threadSyncRequests_.erase(*target->thread);
  target->lines.clear();
  target->scrollID.reset();
  target->lastSyncedTurnID.reset();
  target->lastSyncedTimestampMs.reset();
  target->remoteUpdatedAtMs.reset();
  target->historyCursor.reset();
  target->historyBoundaryID.reset();
  target->latestPageID.reset();
  target->hasOlderLocalLines = false;
  target->updatedAt = loop_.wallNow();
  mutateRoom(*target, false, false);
  showRoom(*target);
  scrollID.set(std::nullopt);
}

// --- Looking rooms up -----------------------------------------------------------------

CachedChatRoom* ProjectChatClient::heldRoom(const Uuid& id) {
  if (const auto loaded = loadedRooms_.find(id); loaded != loadedRooms_.end()) {
    return &loaded->second;
  }
  const auto summary = std::ranges::find(hostCache_.rooms, id, &CachedRoomSummary::id);
  const bool summarised = summary != hostCache_.rooms.end();
  if (storageHostID_) {
    std::optional<CachedChatRoom> stored;
    try {
      stored = store_.loadRoom(id, *storageHostID_);
    } catch (const std::exception& e) {
      roomsLog.warning("room " + id.toString() + " unreadable: " + e.what());
    }
    if (stored) {
      // The store keeps lines by date; a turn's lines go by role and place
      // (a trace may be dated before the user line that started it).
      ChatRoomOrder::sortLinesStably(stored->lines, false, {});
      saves_.read(*stored);
      if (summarised) {
        if (!summary->title.empty()) stored->title = summary->title;
        stored->project = summary->project;
      }
      return &loadedRooms_.insert_or_assign(id, std::move(*stored)).first->second;
    }
  }
  if (!summarised) return nullptr;
  CachedChatRoom made{.id = id,
                      .project = summary->project,
                      .title = summary->title,
                      .thread = summary->thread,
                      .updatedAt = summary->updatedAt,
                      .remoteUpdatedAtMs = summary->remoteUpdatedAtMs};
  return &loadedRooms_.insert_or_assign(id, std::move(made)).first->second;
}

std::optional<CachedChatRoom> ProjectChatClient::cachedRoom(const Uuid& id) {
  if (const CachedChatRoom* held = heldRoom(id)) return *held;
  return std::nullopt;
}

void ProjectChatClient::saveHostIndex() {
  if (!storageHostID_) return;
  try {
    store_.saveHost(hostCache_, *storageHostID_);
  } catch (const std::exception& e) {
    // The index's content stays out of the log: it holds the chats' titles.
    roomsLog.warning(
        "host index not saved in " +
        (store_.directory() / ChatHistoryStore::hostFolderName(*storageHostID_)).string() + ": " +
        e.what());
  }
}

}  // namespace hx
