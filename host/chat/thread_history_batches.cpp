#include "host/chat/thread_history_batches.h"

#include <exception>

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"

namespace hx::chat::ThreadHistoryBatches {

std::vector<const Turn*> selectTurns(const StudioCLIThreadSnapshot& snapshot, bool pagedHistory,
                                     const std::optional<std::string>& afterTurnID,
                                     std::optional<std::int64_t> sinceTimestampMs) {
  const std::vector<Turn>& turns = snapshot.turns;
  std::vector<const Turn*> selected;
  const auto from = [&](std::size_t first) {
    for (std::size_t i = first; i < turns.size(); ++i) selected.push_back(&turns[i]);
    return selected;
  };
  if (pagedHistory) return from(0);
  if (afterTurnID && !afterTurnID->empty()) {
    for (std::size_t i = turns.size(); i-- > 0;) {
      if (turns[i].id == *afterTurnID) return from(i);
    }
  }
  if (!sinceTimestampMs || *sinceTimestampMs <= 0) {
    return from(turns.size() > recentTurns ? turns.size() - recentTurns : 0);
  }
  for (const Turn& turn : turns) {
    if (turn.completedAtMs > *sinceTimestampMs || turn.startedAtMs > *sinceTimestampMs) selected.push_back(&turn);
  }
  return selected;
}

bool acceptsEntry(const StudioChatAttachments::Entry& entry, const std::optional<std::string>& projectID,
                  std::string_view threadID, const std::optional<Uuid>& roomID) {
  if (!projectID || entry.project != *projectID) return false;
  return entry.thread == threadID || (roomID && entry.room == *roomID);
}

ChatLine historyLine(const LineItem& item, std::string_view threadID, const std::string& turnID, bool wholeText,
                     const std::optional<StudioChatAttachments::Entry>& entry) {
  ChatLine line{
      .id = item.stableID(threadID, turnID),
      .role = item.role,
      // A text of at most that many bytes cannot hold more characters.
      .text = wholeText || item.text.size() <= plainTextCharacters
                  ? item.text
                  : Unicode::prefixOfGraphemes(item.text, plainTextCharacters),
      .date = WallTime::fromUnixMilliseconds(static_cast<double>(item.timestampMs)),
      .origin = MessageOrigin::host,
      .codexTurnID = turnID,
      .turnSequence = item.sequence,
      .changeRevision = item.changeRevision,
      .codexItemID = item.codexItemID,
      .isCommentary = item.isCommentary ? std::optional(true) : std::nullopt,
      .turnTrace = item.turnTrace,
  };
  if (entry) {
    if (entry->caption) line.text = *entry->caption;
    line.attachment = entry->metadata;
  } else if (!item.imageNames.empty()) {
    line.attachment = ChatAttachmentMeta{.kind = "photo", .names = item.imageNames, .totalBytes = 0};
  }
  return line;
}

std::size_t estimate(const ChatLine& line) {
  std::size_t trace = 0;
  if (line.turnTrace) {
    try {
      trace = dumpJson(line.turnTrace->toJson()).size();
    } catch (const std::exception&) {
      trace = unencodableTraceBytes;
    }
  }
  return line.text.size() + trace + lineOverheadBytes;
}

std::vector<std::size_t> batchEnds(std::span<const ChatLine> lines) {
  std::vector<std::size_t> ends;
  std::size_t count = 0;
  std::size_t total = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t size = estimate(lines[i]);
    if (count > 0 && (total + size > maxBatchBytes || count >= maxBatchLines)) {
      ends.push_back(i);
      count = 0;
      total = 0;
    }
    ++count;
    total += size;
  }
  if (count > 0) ends.push_back(lines.size());
  return ends;
}

}  // namespace hx::chat::ThreadHistoryBatches
