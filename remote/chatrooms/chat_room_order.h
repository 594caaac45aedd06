#pragma once

// The orders of a room's lines and of the host index's room summaries. The
// timeline order is not a strict weak order (lines of one turn go by rank and
// sequence, other pairs by date, so three lines can form a cycle), which the
// standard sorts require: every sort here is a merge sort of our own that
// stays in bounds for any comparator and keeps equal elements in place.

#include <cstddef>
#include <set>
#include <string_view>
#include <vector>

#include "core/chat/cached_chat_records.h"
#include "core/chat/chat_line.h"
#include "core/codec/uuid.h"

namespace hx::ChatRoomOrder {

// "user" 0; "trace", "progress", "assistant" 1; "changes" 2; any other 3.
int roleRank(std::string_view role);

// A line and its index in the list before sorting.
struct TimelineEntry {
  const ChatLine* line = nullptr;
  std::size_t position = 0;
};

// Whether `a` goes before `b` on a room's timeline. Within one Codex turn:
// role rank, then turn sequence, then trace before progress before
// assistant, then date, then position. Any other pair: date; then, while
// merging a page of older history (`older`), a line that is not in
// `existingIDs` before one that is; then position.
bool lineOrderPrecedes(const TimelineEntry& a, const TimelineEntry& b, bool older,
                       const std::set<Uuid>& existingIDs);

// Whether summary `a` goes before `b` in a project's session list: pinned
// first, then the later update, then the lower UUID text.
bool roomSummaryPrecedes(const CachedRoomSummary& a, const CachedRoomSummary& b,
                         const std::set<Uuid>& pinnedRoomIDs);

// Newest first by updatedAt; equal dates keep their order.
void sortRoomsByRecency(std::vector<CachedRoomSummary>& rooms);
// Oldest first by date; equal dates keep their order.
void sortLinesByDate(std::vector<ChatLine>& lines);
// A room's timeline (lineOrderPrecedes); a well-formed room gets exactly that
// order, any room a permutation of its lines. A list with no neighbours out
// of order is left as it is.
void sortLinesStably(std::vector<ChatLine>& lines, bool older, const std::set<Uuid>& existingIDs);

}  // namespace hx::ChatRoomOrder
