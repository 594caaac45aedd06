#include "tests/support/chat/chat_room_merge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/chat/chat_trace_presentation.h"
#include "core/codec/unicode_text.h"

namespace hx::test {

namespace {

// How far apart a posted line and the host's copy of it may be dated.
constexpr Seconds echoWindow{600};

std::string_view trimmed(std::string_view text) { return Unicode::trimWhitespaceAndNewlines(text); }

bool holds(const std::optional<bool>& flag) { return flag.value_or(false); }

bool inTurn(const ChatLine& line, const std::string& turn) { return line.codexTurnID == turn; }

std::int64_t traceSegment(const ChatLine& line) { return line.turnTrace ? line.turnTrace->segmentIndex : 0; }

// The same line under any id: the same id, or the same Codex item in the same
// role.
bool isSameLine(const ChatLine& stored, const ChatLine& incoming) {
  if (stored.id == incoming.id) return true;
  return stored.codexItemID && incoming.codexItemID && *stored.codexItemID == *incoming.codexItemID &&
         stored.role == incoming.role;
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

bool closeInTime(WallTime a, WallTime b) { return std::abs((a - b).count()) < echoWindow.count(); }

// The device's own user line, not yet bound to a turn, that the host's user
// line repeats.
bool isPostedUserEcho(const ChatLine& stored, std::string_view text, WallTime date) {
  return stored.origin == MessageOrigin::client && stored.role == "user" && !stored.codexTurnID &&
         trimmed(stored.text) == text && closeInTime(date, stored.date);
}

bool isPostedLineEcho(const ChatLine& stored, const ChatLine& incoming, std::string_view text) {
  return stored.origin == MessageOrigin::client && !stored.codexTurnID && stored.role == incoming.role &&
         trimmed(stored.text) == text && closeInTime(incoming.date, stored.date);
}

template <class Match>
std::optional<std::size_t> firstLine(const std::vector<ChatLine>& lines, Match match) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (match(lines[i])) return i;
  }
  return std::nullopt;
}

struct TurnGroup {
  std::string turn;
  std::vector<ChatLine> lines;
};

// Binds the turn to the device's own posted user line when the group's first
// user line is it; true when the turn was started on this device.
bool bindPostedTurn(CachedChatRoom& room, const TurnGroup& group) {
  if (room.clientInitiatedTurnIDs.contains(group.turn)) return true;
  const auto user = std::ranges::find(group.lines, "user", &ChatLine::role);
  if (user == group.lines.end()) return false;
  std::optional<std::size_t> own = firstLine(room.lines, [&](const ChatLine& l) {
    return l.id == user->id && l.origin == MessageOrigin::client && l.role == "user";
  });
  if (!own) {
    const std::string_view text = trimmed(user->text);
    own = firstLine(room.lines, [&](const ChatLine& l) { return isPostedUserEcho(l, text, user->date); });
  }
  if (!own) return false;
  ChatLine& line = room.lines[*own];
  line.codexTurnID = group.turn;
  line.delivery = ChatDeliveryState::delivered;
  room.clientInitiatedTurnIDs.insert(group.turn);
  return true;
}

// The stored line takes what the incoming copy knows better.
void update(ChatLine& stored, const ChatLine& incoming, const TurnGroup& group, MessageOrigin origin) {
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
    if (incoming.changeRevision.value_or(0) >= stored.changeRevision.value_or(0)) {
      stored.text = incoming.text;
      stored.changeRevision = incoming.changeRevision;
    }
  } else if (incoming.role == "trace") {
    if (!incoming.turnTrace) return;
    ChatTurnTrace trace = *incoming.turnTrace;
    const bool answerAfter = std::ranges::any_of(group.lines, [&](const ChatLine& l) {
      return l.role == "assistant" && !l.text.empty() && l.turnSequence > incoming.turnSequence;
    });
    if (answerAfter || (stored.turnTrace && stored.turnTrace->hasFinalAnswer)) trace.hasFinalAnswer = true;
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
  const auto isTrace = [&](const ChatLine& l) { return l.role == "trace"; };
  const bool dropProgress = std::ranges::any_of(group.lines, isTrace) ||
                            std::ranges::any_of(lines, [&](const ChatLine& l) { return inTurn(l, turn) && isTrace(l); });
  if (dropProgress) {
    std::erase_if(lines, [&](const ChatLine& l) { return inTurn(l, turn) && l.role == "progress"; });
  }

  // An answer ends the reply previews and closes the traces before it.
  if (std::ranges::any_of(group.lines, [](const ChatLine& l) { return l.role == "assistant"; })) {
    std::erase_if(lines, [&](const ChatLine& l) { return inTurn(l, turn) && holds(l.isReplyPreview); });
    std::optional<std::int64_t> answer;
    for (const ChatLine& l : group.lines) {
      if (l.role == "assistant" && !l.text.empty()) answer = std::max(answer.value_or(l.turnSequence), l.turnSequence);
    }
    const std::int64_t answerSequence = answer.value_or(std::numeric_limits<std::int64_t>::max());
    for (ChatLine& l : lines) {
      if (!inTurn(l, turn) || l.role != "trace" || l.turnSequence >= answerSequence || !l.turnTrace) continue;
      l.turnTrace->hasFinalAnswer = true;
      l.text = summaryTitle(*l.turnTrace);
    }
  }

  for (const ChatLine& incoming : group.lines) {
    if (incoming.role == "progress" && dropProgress) continue;
    std::optional<std::size_t> match = firstLine(lines, [&](const ChatLine& l) { return isSameLine(l, incoming); });
    if (!match) match = firstLine(lines, [&](const ChatLine& l) { return isTurnSlotMatch(l, turn, incoming); });
    if (match) {
      update(lines[*match], incoming, group, origin);
      continue;
    }
    if (posted) {
      // A line this device posted before the turn was known.
      const std::string_view text = trimmed(incoming.text);
      if (const std::optional<std::size_t> echo =
              firstLine(lines, [&](const ChatLine& l) { return isPostedLineEcho(l, incoming, text); })) {
        ChatLine& line = lines[*echo];
        line.codexTurnID = turn;
        line.turnSequence = incoming.turnSequence;
        if (incoming.role == "user") line.delivery = ChatDeliveryState::delivered;
        continue;
      }
    }
    ChatLine added = incoming;
    added.origin = origin;
    lines.push_back(std::move(added));
  }
}

void mergeTurnless(CachedChatRoom& room, const std::vector<ChatLine>& turnless) {
  std::set<Uuid> ids;
  for (const ChatLine& l : room.lines) ids.insert(l.id);
  for (const ChatLine& incoming : turnless) {
    if (!ids.insert(incoming.id).second) continue;
    ChatLine added = incoming;
    if (!added.isLocalOnly()) added.origin = MessageOrigin::host;
    room.lines.push_back(std::move(added));
  }
}

std::int64_t wholeMilliseconds(WallTime date) {
  return static_cast<std::int64_t>(std::floor(date.unixMilliseconds()));
}

}  // namespace

void mergeIncomingLines(CachedChatRoom& room, std::span<const ChatLine> lines) {
  std::vector<TurnGroup> groups;
  std::vector<ChatLine> turnless;
  for (const ChatLine& line : lines) {
    if (!line.codexTurnID || line.codexTurnID->empty()) {
      turnless.push_back(line);
      continue;
    }
    auto group = std::ranges::find(groups, *line.codexTurnID, &TurnGroup::turn);
    if (group == groups.end()) group = groups.insert(groups.end(), TurnGroup{.turn = *line.codexTurnID});
    group->lines.push_back(line);
  }
  for (const TurnGroup& group : groups) mergeTurn(room, group);
  mergeTurnless(room, turnless);

  // The newest moment of the host's turns seen so far.
  std::optional<std::int64_t> latest;
  for (const ChatLine& l : room.lines) {
    if (l.codexTurnID) latest = std::max(latest.value_or(wholeMilliseconds(l.date)), wholeMilliseconds(l.date));
  }
  if (latest) room.lastSyncedTimestampMs = std::max(*latest, room.lastSyncedTimestampMs.value_or(0));
}

void mergeIncomingLines(CachedChatRoom& room, const ChatPacket& packet) {
  if (packet.project) room.project = packet.project;
  if (packet.thread && !packet.thread->empty()) room.thread = packet.thread;
  if (packet.text && !trimmed(*packet.text).empty()) room.title = std::string(trimmed(*packet.text));
  const std::span<const ChatLine> lines = packet.lines ? std::span<const ChatLine>(*packet.lines) : std::span<const ChatLine>();
  mergeIncomingLines(room, lines);

  if (packet.lastTurnID && !packet.lastTurnID->empty()) {
    room.lastSyncedTurnID = packet.lastTurnID;
  } else {
    for (const ChatLine& l : lines) {
      if (l.codexTurnID) room.lastSyncedTurnID = l.codexTurnID;
    }
  }
  if (packet.remoteUpdatedAtMs && *packet.remoteUpdatedAtMs > 0) {
    room.remoteUpdatedAtMs = std::max(*packet.remoteUpdatedAtMs, room.remoteUpdatedAtMs.value_or(0));
  }
}

void applyTraceUpdate(CachedChatRoom& room, const ChatPacket& packet, WallTime now) {
  if (!packet.turnTrace || packet.turnTrace->steps.empty()) return;
  ChatTurnTrace trace = *packet.turnTrace;
  const std::string turn = trace.turnID;
  if (packet.project) room.project = packet.project;
  if (packet.thread && !packet.thread->empty()) room.thread = packet.thread;
  const std::string threadKey = room.thread ? *room.thread : packet.thread ? *packet.thread : room.id.toString();
  const MessageOrigin origin =
      room.clientInitiatedTurnIDs.contains(turn) ? MessageOrigin::client : MessageOrigin::host;
  std::vector<ChatLine>& lines = room.lines;

  // A trace without a place in the turn takes the next one.
  std::int64_t sequence = trace.turnSequence;
  if (sequence <= 0) {
    sequence = 0;
    for (const ChatLine& l : lines) {
      if (inTurn(l, turn) && (l.role == "assistant" || l.role == "trace")) sequence = std::max(sequence, l.turnSequence);
    }
    sequence = std::max<std::int64_t>(sequence + 1, 1);
  }
  trace.turnSequence = sequence;
  if (std::ranges::any_of(lines, [&](const ChatLine& l) {
        return inTurn(l, turn) && l.role == "assistant" && !l.text.empty() && l.turnSequence > sequence;
      })) {
    trace.hasFinalAnswer = true;
  }
  // A later segment ends the earlier ones.
  if (trace.segmentIndex > 0) {
    for (ChatLine& l : lines) {
      if (!inTurn(l, turn) || l.role != "trace" || !l.turnTrace || l.turnTrace->segmentIndex >= trace.segmentIndex)
        continue;
      l.turnTrace->hasFinalAnswer = true;
      if (l.turnTrace->turnStatus == ChatTraceStepStatus::running) {
        l.turnTrace->finish(ChatTraceStepStatus::completed, trace.startedAtMs);
      }
      l.text = summaryTitle(*l.turnTrace);
    }
  }
  std::erase_if(lines, [&](const ChatLine& l) { return inTurn(l, turn) && l.role == "progress"; });

  const Uuid id = ChatLine::stableID(threadKey, turn, trace.segmentIndex, "trace");
  const std::optional<std::size_t> found = firstLine(lines, [&](const ChatLine& l) {
    return l.id == id || (inTurn(l, turn) && l.role == "trace" && traceSegment(l) == trace.segmentIndex);
  });
  if (found) {
    ChatLine& line = lines[*found];
    if (line.turnTrace && line.turnTrace->hasFinalAnswer) trace.hasFinalAnswer = true;
    line.id = id;
    line.turnSequence = sequence;
    line.text = summaryTitle(trace);
    line.turnTrace = std::move(trace);
    return;
  }
  WallTime date = now;
  if (const auto user = std::ranges::find_if(lines, [&](const ChatLine& l) { return inTurn(l, turn) && l.role == "user"; });
      user != lines.end()) {
    date = user->date + Seconds(0.001);
  } else if (trace.startedAtMs) {
    date = WallTime::fromUnixMilliseconds(static_cast<double>(*trace.startedAtMs));
  }
  ChatLine line{.id = id, .role = "trace", .text = summaryTitle(trace), .date = date, .origin = origin};
  line.codexTurnID = turn;
  line.turnSequence = sequence;
  line.turnTrace = std::move(trace);
  lines.push_back(std::move(line));
}

}  // namespace hx::test
