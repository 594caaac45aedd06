#pragma once

// How a thread's history travels to a device as "threadDelta" packets: which
// turns a request gets, the chat line each line item becomes, and the runs
// of lines that share one packet. Pure rules, so that the history task only
// sends what they give.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/chat_line.h"
#include "core/codec/uuid.h"
#include "host/codex/cli/studio_chat_attachments.h"
#include "host/codex/cli/studio_cli_thread_snapshot.h"

namespace hx::chat::ThreadHistoryBatches {

// A batch is closed before it would pass this estimate or hold more lines;
// only a batch of one line can be larger.
inline constexpr std::size_t maxBatchBytes = 40000;
inline constexpr std::size_t maxBatchLines = 25;
// A device that cannot take a text in parts gets this many characters of it.
inline constexpr std::size_t plainTextCharacters = 8000;
// A recent-history request without a known turn or time gets this many turns.
inline constexpr std::size_t recentTurns = 40;
// What a line costs besides its text and trace, and what a trace that
// cannot be encoded is counted as.
inline constexpr std::size_t lineOverheadBytes = 200;
inline constexpr std::size_t unencodableTraceBytes = 1500;

using Turn = StudioCLIThreadSnapshot::Turn;
using LineItem = StudioCLIThreadSnapshot::LineItem;

// The turns a request gets, oldest first: all of a page; else from the turn
// `afterTurnID` names (included) to the newest; else, without a positive
// `sinceTimestampMs`, the newest recentTurns; else each turn that started or
// completed after it.
std::vector<const Turn*> selectTurns(const StudioCLIThreadSnapshot& snapshot, bool pagedHistory,
                                     const std::optional<std::string>& afterTurnID,
                                     std::optional<std::int64_t> sinceTimestampMs);

// Whether the attachment entry may show on a line of this reply: it belongs
// to the project, and to the thread or to the requesting room.
bool acceptsEntry(const StudioChatAttachments::Entry& entry, const std::optional<std::string>& projectID,
                  std::string_view threadID, const std::optional<Uuid>& roomID);

// The chat line of one item of the turn. Without `wholeText` the text is cut
// to plainTextCharacters; an accepted entry gives its caption and metadata,
// else image names give a "photo" attachment.
ChatLine historyLine(const LineItem& item, std::string_view threadID, const std::string& turnID, bool wholeText,
                     const std::optional<StudioChatAttachments::Entry>& entry);

// The estimated size of a line on the wire: its text's UTF-8 bytes, its
// trace's JSON bytes, and lineOverheadBytes.
std::size_t estimate(const ChatLine& line);

// Where each batch ends (one past its last line), in order.
std::vector<std::size_t> batchEnds(std::span<const ChatLine> lines);

}  // namespace hx::chat::ThreadHistoryBatches
