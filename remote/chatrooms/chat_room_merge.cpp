#include "remote/chatrooms/chat_room_merge.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "core/chat/chat_timeline.h"
#include "core/chat/chat_trace_presentation.h"
#include "core/chat/line_milliseconds.h"
#include "core/codec/unicode_text.h"
#include "remote/chatrooms/chat_room_order.h"
#include "remote/chatrooms/chat_room_rules.h"

namespace hx::ChatRoomMerge {

namespace {

std::string_view trimmed(std::string_view text) { return Unicode::trimWhitespaceAndNewlines(text); }

bool holds(const std::optional<bool>& flag) { return flag.value_or(false); }

bool inTurn(const ChatLine& line, std::string_view turn) {
  return line.codexTurnID && *line.codexTurnID == turn;
}

std::int64_t traceSegment(const ChatLine& line) {
  return line.turnTrace ? line.turnTrace->segmentIndex : 0;
}

MessageOrigin turnOrigin(const CachedChatRoom& room, const std::string& turn) {
  return room.clientInitiatedTurnIDs.contains(turn) ? MessageOrigin::client : MessageOrigin::host;
}

// A line the computer sends never names files of this device: the local
// copies are recorded here, on the line this device already holds.
ChatLine withoutLocalFiles(ChatLine line) {
  if (line.attachment) line.attachment->localFiles.reset();
  return line;
}

void sortTimeline(CachedChatRoom& room) { ChatRoomOrder::sortLinesStably(room.lines, false, {}); }

template <class Match>
ChatLine* firstLine(std::vector<ChatLine>& lines, Match match) {
  const auto found = std::ranges::find_if(lines, match);
  return found == lines.end() ? nullptr : &*found;
}

bool closeInTime(WallTime a, WallTime b) {
  return std::abs((a - b).count()) < kPostedEchoWindow.count();
}

// --- "lines" ------------------------------------------------------------------------------

// The same line under any id: the same id, or the same Codex item in the
// same role.
bool isSameLine(const ChatLine& stored, const ChatLine& incoming) {
  if (stored.id == incoming.id) return true;
  return stored.codexItemID && incoming.codexItemID &&
         *stored.codexItemID == *incoming.codexItemID && stored.role == incoming.role;
}

// The line that holds the incoming one's place in its turn: the same trace
// segment, the same position, or the turn's open streaming answer.
bool isTurnSlotMatch(const ChatLine& stored, const std::string& turn, const ChatLine& incoming) {
  if (!inTurn(stored, turn) || stored.role != incoming.role) return false;
  if (incoming.role == "trace") return traceSegment(stored) == traceSegment(incoming);
  if (incoming.role == "assistant") {
    if (stored.turnSequence == incoming.turnSequence) return true;
    const bool otherItem =
        stored.codexItemID && incoming.codexItemID && *stored.codexItemID != *incoming.codexItemID;
    return holds(stored.isStreaming) && !otherItem;
  }
  return stored.turnSequence == incoming.turnSequence;
}

// This device's own user line, not yet bound to a turn, that the
// computer's user line repeats.
bool isPostedUserEcho(const ChatLine& stored, std::string_view text, WallTime date) {
  return stored.origin == MessageOrigin::client && stored.role == "user" && !stored.codexTurnID &&
         trimmed(stored.text) == text && closeInTime(date, stored.date);
}

bool isPostedLineEcho(const ChatLine& stored, const ChatLine& incoming, std::string_view text) {
  return stored.origin == MessageOrigin::client && !stored.codexTurnID &&
         stored.role == incoming.role && trimmed(stored.text) == text &&
         closeInTime(incoming.date, stored.date);
}

struct TurnGroup {
  std::string turn;
  std::vector<const ChatLine*> lines;
};

bool groupHolds(const TurnGroup& group, std::string_view role) {
  return std::ranges::any_of(group.lines, [&](const ChatLine* l) { return l->role == role; });
}

// Binds the turn to this device's own posted user line when the group's
// first user line repeats it; true when the turn was started here.
bool bindPostedTurn(CachedChatRoom& room, const TurnGroup& group) {
  if (room.clientInitiatedTurnIDs.contains(group.turn)) return true;
  const auto user =
      std::ranges::find_if(group.lines, [](const ChatLine* l) { return l->role == "user"; });
  if (user == group.lines.end()) return false;
  const ChatLine& first = **user;
  ChatLine* own = firstLine(room.lines, [&](const ChatLine& l) {
    return l.id == first.id && l.origin == MessageOrigin::client && l.role == "user";
  });
  if (own == nullptr) {
    const std::string_view text = trimmed(first.text);
    own = firstLine(room.lines,
                    [&](const ChatLine& l) { return isPostedUserEcho(l, text, first.date); });
  }
  if (own == nullptr) return false;
  own->codexTurnID = group.turn;
  own->delivery = ChatDeliveryState::delivered;
  room.clientInitiatedTurnIDs.insert(group.turn);
  return true;
}

// The highest sequence of the group's answers with text; the largest value
// when none has text, which closes every trace of the turn.
std::int64_t answerSequence(const TurnGroup& group) {
  std::optional<std::int64_t> answer;
  for (const ChatLine* l : group.lines) {
    if (l->role == "assistant" && !l->text.empty()) {
      answer = std::max(answer.value_or(l->turnSequence), l->turnSequence);
    }
  }
  return answer.value_or(std::numeric_limits<std::int64_t>::max());
}

bool takesChangeRevision(const ChatLine& stored, const ChatLine& incoming) {
  return incoming.changeRevision.value_or(0) >= stored.changeRevision.value_or(0);
}

// The stored line takes what the incoming copy knows better.
void update(ChatLine& stored, const ChatLine& incoming, const TurnGroup& group,
            MessageOrigin origin) {
  stored.codexTurnID = group.turn;
  stored.date = incoming.date;
  if (incoming.turnSequence > 0) stored.turnSequence = incoming.turnSequence;
  if (incoming.codexItemID) stored.codexItemID = incoming.codexItemID;
  if (origin == MessageOrigin::client) stored.origin = MessageOrigin::client;
  if (incoming.attachment && (!stored.attachment || incoming.attachment->transferID)) {
    std::optional<std::vector<std::string>> localFiles;
    if (stored.attachment) localFiles = stored.attachment->localFiles;
    stored.attachment = incoming.attachment;
    stored.attachment->localFiles = std::move(localFiles);
  }

  if (incoming.role == "changes") {
    // A change summary only moves forward.
    if (takesChangeRevision(stored, incoming)) {
      stored.text = incoming.text;
      stored.changeRevision = incoming.changeRevision;
    }
  } else if (incoming.role == "trace") {
    if (!incoming.turnTrace) return;
    ChatTurnTrace trace = *incoming.turnTrace;
    const bool answerAfter = std::ranges::any_of(group.lines, [&](const ChatLine* l) {
      return l->role == "assistant" && !l->text.empty() && l->turnSequence > incoming.turnSequence;
    });
    // A final answer once recorded stays recorded.
    if (answerAfter || (stored.turnTrace && stored.turnTrace->hasFinalAnswer)) {
      trace.hasFinalAnswer = true;
    }
    stored.text = summaryTitle(trace);
    stored.turnTrace = std::move(trace);
  } else if (incoming.role == "assistant" || incoming.role == "progress") {
    stored.text = incoming.text;
    stored.isStreaming = false;
    if (incoming.role == "assistant") stored.isCommentary = incoming.isCommentary;
  }
  // A user line (and any other) keeps the text the room has.
}

void mergeTurn(CachedChatRoom& room, const TurnGroup& group) {
  const std::string& turn = group.turn;
  const bool posted = bindPostedTurn(room, group);
  const MessageOrigin origin = posted ? MessageOrigin::client : MessageOrigin::host;
  std::vector<ChatLine>& lines = room.lines;

  // Progress lines stand in for a trace only until there is one.
  const bool dropProgress =
      groupHolds(group, "trace") || std::ranges::any_of(lines, [&](const ChatLine& l) {
        return inTurn(l, turn) && l.role == "trace";
      });
  if (dropProgress) {
    std::erase_if(lines,
                  [&](const ChatLine& l) { return inTurn(l, turn) && l.role == "progress"; });
  }

  // An answer ends the reply previews and closes the traces before it.
  if (groupHolds(group, "assistant")) {
    std::erase_if(lines,
                  [&](const ChatLine& l) { return inTurn(l, turn) && holds(l.isReplyPreview); });
    const std::int64_t answer = answerSequence(group);
    for (ChatLine& l : lines) {
      if (!inTurn(l, turn) || l.role != "trace" || l.turnSequence >= answer || !l.turnTrace)
        continue;
      l.turnTrace->hasFinalAnswer = true;
      l.text = summaryTitle(*l.turnTrace);
    }
  }

  for (const ChatLine* incoming : group.lines) {
    if (incoming->role == "progress" && dropProgress) continue;
    ChatLine* match = firstLine(lines, [&](const ChatLine& l) { return isSameLine(l, *incoming); });
    if (match == nullptr) {
      match =
          firstLine(lines, [&](const ChatLine& l) { return isTurnSlotMatch(l, turn, *incoming); });
    }
    if (match != nullptr) {
      update(*match, *incoming, group, origin);
      continue;
    }
    if (posted) {
      // A line this device posted before the turn was known.
      const std::string_view text = trimmed(incoming->text);
      if (ChatLine* echo = firstLine(
              lines, [&](const ChatLine& l) { return isPostedLineEcho(l, *incoming, text); })) {
        echo->codexTurnID = turn;
        echo->turnSequence = incoming->turnSequence;
        if (incoming->role == "user") echo->delivery = ChatDeliveryState::delivered;
        continue;
      }
    }
    ChatLine added = withoutLocalFiles(*incoming);
    added.origin = origin;
    lines.push_back(std::move(added));
  }
}

void mergeTurnless(CachedChatRoom& room, const std::vector<const ChatLine*>& turnless) {
  std::set<Uuid> ids;
  for (const ChatLine& l : room.lines) ids.insert(l.id);
  for (const ChatLine* incoming : turnless) {
    if (!ids.insert(incoming->id).second) continue;
    ChatLine added = withoutLocalFiles(*incoming);
    if (!added.isLocalOnly()) added.origin = MessageOrigin::host;
    room.lines.push_back(std::move(added));
  }
}

// The room line a page starts at: the same line, or the one in the same
// place of the same turn.
std::optional<Uuid> historyBoundaryLineID(const ChatLine& first, const CachedChatRoom& room) {
  const auto found = std::ranges::find_if(room.lines, [&](const ChatLine& l) {
    return l.id == first.id || (l.codexTurnID == first.codexTurnID && l.role == first.role &&
                                l.turnSequence == first.turnSequence);
  });
  if (found == room.lines.end()) return std::nullopt;
  return found->id;
}

void movePageMarkers(CachedChatRoom& room, const ChatPacket& packet,
                     const std::vector<ChatLine>& incoming, bool older, bool initialSync) {
  const bool paged = holds(packet.pagedHistory);
  if (paged) {
    // A repeated newest page overlaps what the room has: its cursor stays.
    const bool repeatsNewest = !initialSync && !older && room.latestPageID &&
                               std::ranges::any_of(incoming, [&](const ChatLine& l) {
                                 return l.id == *room.latestPageID;
                               });
    if (!repeatsNewest) {
      room.historyCursor = packet.historyCursor;
      room.historyBoundaryID =
          incoming.empty() ? std::nullopt : historyBoundaryLineID(incoming.front(), room);
    }
  }
  // A page of older history never moves the newest markers.
  if (older) return;
  if (paged)
    room.latestPageID = incoming.empty() ? std::nullopt : std::optional(incoming.back().id);
  if (packet.lastTurnID && !packet.lastTurnID->empty()) {
    room.lastSyncedTurnID = packet.lastTurnID;
    return;
  }
  const auto withTurn = std::find_if(incoming.rbegin(), incoming.rend(),
                                     [](const ChatLine& l) { return l.codexTurnID.has_value(); });
  if (withTurn != incoming.rend()) room.lastSyncedTurnID = withTurn->codexTurnID;
}

void moveTimeMarkers(CachedChatRoom& room, const ChatPacket& packet, bool older) {
  std::optional<std::int64_t> latest;
  for (const ChatLine& l : room.lines) {
    if (l.codexTurnID)
      latest = std::max(latest.value_or(lineMilliseconds(l.date)), lineMilliseconds(l.date));
  }
  if (latest)
    room.lastSyncedTimestampMs = std::max(*latest, room.lastSyncedTimestampMs.value_or(0));
  if (!older && packet.remoteUpdatedAtMs && *packet.remoteUpdatedAtMs > 0) {
    room.remoteUpdatedAtMs =
        std::max(*packet.remoteUpdatedAtMs, room.remoteUpdatedAtMs.value_or(0));
    const WallTime remote =
        WallTime::fromUnixMilliseconds(static_cast<double>(*room.remoteUpdatedAtMs));
    room.updatedAt = std::max(room.updatedAt, remote);
  }
  if (!room.lines.empty()) room.updatedAt = std::max(room.updatedAt, room.lines.back().date);
}

// --- Streamed turns -------------------------------------------------------------------

bool isTraceTarget(ChatStreamDeltaPayload::Target target) {
  using T = ChatStreamDeltaPayload::Target;
  return target != T::finalMessage && target != T::commentary;
}

// The place a new line of the turn takes when the computer gave none: after
// the turn's answers and traces, never before 1.
std::int64_t nextTurnSequence(const CachedChatRoom& room, const std::string& turn) {
  std::int64_t highest = 0;
  for (const ChatLine& l : room.lines) {
    if (inTurn(l, turn) && (l.role == "assistant" || l.role == "trace")) {
      highest = std::max(highest, l.turnSequence);
    }
  }
  return std::max<std::int64_t>(highest + 1, 1);
}

ChatTurnTrace runningTrace(const std::string& turn, std::int64_t segment, std::int64_t sequence,
                           std::optional<std::int64_t> startedAtMs) {
  return ChatTurnTrace{.turnID = turn,
                       .segmentIndex = segment,
                       .turnSequence = sequence,
                       .startedAtMs = startedAtMs,
                       .turnStatus = ChatTraceStepStatus::running};
}

// The segment's trace line: by its stable id, else by its segment.
ChatLine* segmentLine(CachedChatRoom& room, const std::string& turn, std::int64_t segment,
                      const Uuid& id) {
  return firstLine(room.lines, [&](const ChatLine& l) {
    return l.id == id || (inTurn(l, turn) && l.role == "trace" && traceSegment(l) == segment);
  });
}

ChatLine newTurnLine(const Uuid& id, std::string role, std::string text, WallTime date,
                     MessageOrigin origin, const std::string& turn, std::int64_t sequence) {
  ChatLine line{
      .id = id, .role = std::move(role), .text = std::move(text), .date = date, .origin = origin};
  line.codexTurnID = turn;
  line.turnSequence = sequence;
  return line;
}

// Ends a trace the turn has moved past; `completedAtMs` dates it when it was
// still running.
void closeTrace(ChatLine& line, std::optional<std::int64_t> completedAtMs) {
  ChatTurnTrace& trace = *line.turnTrace;
  trace.hasFinalAnswer = true;
  if (trace.turnStatus == ChatTraceStepStatus::running) {
    trace.finish(ChatTraceStepStatus::completed, completedAtMs);
  }
  line.text = summaryTitle(trace);
}

void applyTraceDelta(CachedChatRoom& room, const ChatStreamDeltaPayload& delta,
                     std::string_view key, WallTime anchor) {
  const std::string& turn = delta.turnID;
  std::erase_if(room.lines,
                [&](const ChatLine& l) { return inTurn(l, turn) && l.role == "progress"; });
  const std::int64_t segment = delta.segmentIndex.value_or(0);
  const Uuid id = ChatLine::stableID(key, turn, segment, "trace");
  if (ChatLine* line = segmentLine(room, turn, segment, id)) {
    if (!line->turnTrace) {
      line->turnTrace = runningTrace(turn, segment, delta.turnSequence.value_or(line->turnSequence),
                                     delta.startedAtMs);
    }
    line->turnTrace->applyStreamDelta(delta);
    line->text = summaryTitle(*line->turnTrace);
    if (delta.turnSequence && *delta.turnSequence != line->turnSequence) {
      line->turnSequence = *delta.turnSequence;
      sortTimeline(room);
    }
    return;
  }
  const std::int64_t sequence = delta.turnSequence.value_or(nextTurnSequence(room, turn));
  ChatTurnTrace trace = runningTrace(turn, segment, sequence, delta.startedAtMs);
  trace.applyStreamDelta(delta);
  ChatLine line = newTurnLine(id, "trace", summaryTitle(trace), anchor + Seconds(0.001),
                              turnOrigin(room, turn), turn, sequence);
  line.turnTrace = std::move(trace);
  room.lines.push_back(std::move(line));
  sortTimeline(room);
}

void applyAnswerDelta(CachedChatRoom& room, const ChatStreamDeltaPayload& delta,
                      std::string_view key, WallTime anchor) {
  const std::string& turn = delta.turnID;
  const bool commentary = delta.target == ChatStreamDeltaPayload::Target::commentary;
  // The answer has begun: the traces before it are over.
  for (ChatLine& l : room.lines) {
    if (!inTurn(l, turn) || l.role != "trace") continue;
    if (delta.turnSequence && l.turnSequence >= *delta.turnSequence) continue;
    if (!l.turnTrace) l.turnTrace = runningTrace(turn, 0, 0, std::nullopt);
    closeTrace(l, delta.startedAtMs);
  }
  std::erase_if(room.lines,
                [&](const ChatLine& l) { return inTurn(l, turn) && holds(l.isReplyPreview); });
  if (ChatLine* line = firstLine(room.lines, [&](const ChatLine& l) {
        return inTurn(l, turn) && l.role == "assistant" &&
               (l.codexItemID == delta.itemID || (!l.codexItemID && holds(l.isStreaming)));
      })) {
    line->codexItemID = delta.itemID;
    line->text += delta.delta;
    line->isStreaming = true;
    if (commentary) line->isCommentary = true;
    if (delta.turnSequence && *delta.turnSequence != line->turnSequence) {
      line->turnSequence = *delta.turnSequence;
      sortTimeline(room);
    }
    return;
  }
  const std::int64_t sequence = delta.turnSequence.value_or(nextTurnSequence(room, turn));
  ChatLine line =
      newTurnLine(ChatLine::stableID(key, turn, sequence, "assistant"), "assistant", delta.delta,
                  anchor + Seconds(0.002), turnOrigin(room, turn), turn, sequence);
  line.codexItemID = delta.itemID;
  line.isStreaming = true;
  if (commentary) line.isCommentary = true;
  room.lines.push_back(std::move(line));
  sortTimeline(room);
}

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lowered(x) == lowered(y); });
}

}  // namespace

CachedChatRoom newRoom(const Uuid& id, const ChatPacket& packet, const std::string& fallbackTitle,
                       WallTime updatedAt) {
  const auto title = ChatRooms::titleSnippet(packet.text);
  return CachedChatRoom{.id = id,
                        .project = packet.project,
                        .title = title ? *title : fallbackTitle,
                        .thread = packet.thread,
                        .updatedAt = updatedAt};
}

void takeProjectAndThread(CachedChatRoom& room, const ChatPacket& packet) {
  if (packet.project) room.project = packet.project;
  if (packet.thread && !packet.thread->empty()) room.thread = packet.thread;
}

void mergeLines(CachedChatRoom& room, const ChatPacket& packet, bool older, bool initialSync) {
  takeProjectAndThread(room, packet);
  if (const auto title = ChatRooms::titleSnippet(packet.text)) room.title = *title;
  static const std::vector<ChatLine> none;
  const std::vector<ChatLine>& incoming = packet.lines ? *packet.lines : none;

  // Tells the lines of an older page from those the room had.
  std::set<Uuid> previousIDs;
  if (older) {
    for (const ChatLine& l : room.lines) previousIDs.insert(l.id);
  }
  std::vector<TurnGroup> groups;
  std::vector<const ChatLine*> turnless;
  for (const ChatLine& line : incoming) {
    if (!line.codexTurnID || line.codexTurnID->empty()) {
      turnless.push_back(&line);
      continue;
    }
    auto group = std::ranges::find(groups, *line.codexTurnID, &TurnGroup::turn);
    if (group == groups.end())
      group = groups.insert(groups.end(), TurnGroup{.turn = *line.codexTurnID});
    group->lines.push_back(&line);
  }
  for (const TurnGroup& group : groups) mergeTurn(room, group);
  mergeTurnless(room, turnless);
  ChatRoomOrder::sortLinesStably(room.lines, older, previousIDs);
  movePageMarkers(room, packet, incoming, older, initialSync);
  moveTimeMarkers(room, packet, older);
}

std::string threadKey(const CachedChatRoom& room, const ChatPacket& packet) {
  if (room.thread) return *room.thread;
  if (packet.thread) return *packet.thread;
  return room.id.toString();
}

WallTime turnLineAnchorDate(const CachedChatRoom& room, const ChatStreamDeltaPayload& delta,
                            WallTime now) {
  const auto last = std::find_if(room.lines.rbegin(), room.lines.rend(),
                                 [&](const ChatLine& l) { return inTurn(l, delta.turnID); });
  if (last != room.lines.rend()) return last->date;
  if (delta.startedAtMs)
    return WallTime::fromUnixMilliseconds(static_cast<double>(*delta.startedAtMs));
  return now;
}

void applyStreamDelta(CachedChatRoom& room, const ChatStreamDeltaPayload& delta,
                      std::string_view key, WallTime now) {
  const WallTime anchor = turnLineAnchorDate(room, delta, now);
  if (isTraceTarget(delta.target)) return applyTraceDelta(room, delta, key, anchor);
  applyAnswerDelta(room, delta, key, anchor);
}

void applyTraceUpdate(CachedChatRoom& room, ChatTurnTrace trace, std::string_view key,
                      WallTime now) {
  if (trace.steps.empty()) return;
  const std::string turn = trace.turnID;
  const std::int64_t sequence =
      trace.turnSequence > 0 ? trace.turnSequence : nextTurnSequence(room, turn);
  trace.turnSequence = sequence;
  if (std::ranges::any_of(room.lines, [&](const ChatLine& l) {
        return inTurn(l, turn) && l.role == "assistant" && !l.text.empty() &&
               l.turnSequence > sequence;
      })) {
    trace.hasFinalAnswer = true;
  }
  // A later segment ends the earlier ones.
  if (trace.segmentIndex > 0) {
    for (ChatLine& l : room.lines) {
      if (inTurn(l, turn) && l.role == "trace" && l.turnTrace &&
          l.turnTrace->segmentIndex < trace.segmentIndex) {
        closeTrace(l, trace.startedAtMs);
      }
    }
  }
  std::erase_if(room.lines,
                [&](const ChatLine& l) { return inTurn(l, turn) && l.role == "progress"; });

  const Uuid id = ChatLine::stableID(key, turn, trace.segmentIndex, "trace");
  if (ChatLine* line = segmentLine(room, turn, trace.segmentIndex, id)) {
    if (line->turnTrace && line->turnTrace->hasFinalAnswer) trace.hasFinalAnswer = true;
    line->id = id;
    line->turnSequence = sequence;
    line->text = summaryTitle(trace);
    line->turnTrace = std::move(trace);
    return sortTimeline(room);
  }
  WallTime date = now;
  if (const auto user = std::ranges::find_if(
          room.lines, [&](const ChatLine& l) { return inTurn(l, turn) && l.role == "user"; });
      user != room.lines.end()) {
    date = user->date + Seconds(0.001);
  } else if (trace.startedAtMs) {
    date = WallTime::fromUnixMilliseconds(static_cast<double>(*trace.startedAtMs));
  }
  ChatLine line =
      newTurnLine(id, "trace", summaryTitle(trace), date, turnOrigin(room, turn), turn, sequence);
  line.turnTrace = std::move(trace);
  room.lines.push_back(std::move(line));
  sortTimeline(room);
}

ChatTraceStepStatus turnEndState(const std::optional<std::string>& text) {
  const std::string_view said = text ? std::string_view(*text) : std::string_view();
  if (equalsIgnoringCase(said, "failed") || equalsIgnoringCase(said, "error")) {
    return ChatTraceStepStatus::failed;
  }
  for (const std::string_view stopped : {"interrupted", "cancelled", "canceled"}) {
    if (equalsIgnoringCase(said, stopped)) return ChatTraceStepStatus::interrupted;
  }
  return ChatTraceStepStatus::completed;
}

std::string_view turnEndNotice(ChatTraceStepStatus state) {
  switch (state) {
    case ChatTraceStepStatus::failed:
      return "Turn failed";
    case ChatTraceStepStatus::interrupted:
      return "Turn interrupted";
    default:
      return "Reply ready";
  }
}

bool endTurns(CachedChatRoom& room, ChatTraceStepStatus state, std::int64_t nowMs) {
  bool changed = false;
  for (ChatLine& line : room.lines) {
    if (holds(line.isStreaming)) {
      line.isStreaming = false;
      changed = true;
    }
    if (line.role == "trace" && line.turnTrace &&
        line.turnTrace->turnStatus == ChatTraceStepStatus::running) {
      line.turnTrace->finish(state, nowMs);
      line.text = summaryTitle(*line.turnTrace);
      changed = true;
    }
  }
  std::vector<ChatLine> folded =
      ChatTimelineBuilder::consolidateTurnLines(room.lines, std::nullopt);
  if (folded == room.lines) return changed;
  room.lines = std::move(folded);
  return true;
}

}  // namespace hx::ChatRoomMerge
