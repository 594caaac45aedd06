#include "remote/chatrooms/chat_room_order.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

namespace hx::ChatRoomOrder {

namespace {

// A stable merge sort that reads only the comparator's answers: it never
// leaves the list's bounds and keeps every element exactly once, whatever
// the comparator says, and keeps equal elements in their order.
template <class T, class Precedes>
void mergeSort(std::vector<T>& items, Precedes precedes) {
  const std::size_t count = items.size();
  if (count < 2) return;
  std::vector<T> scratch;
  scratch.reserve(count);
  for (std::size_t width = 1; width < count; width *= 2) {
    scratch.clear();
    for (std::size_t start = 0; start < count; start += 2 * width) {
      const std::size_t middle = std::min(start + width, count);
      const std::size_t end = std::min(start + 2 * width, count);
      std::size_t left = start;
      std::size_t right = middle;
      while (left < middle && right < end) {
        // The right one moves first only when it strictly precedes.
        if (precedes(items[right], items[left])) {
          scratch.push_back(std::move(items[right++]));
        } else {
          scratch.push_back(std::move(items[left++]));
        }
      }
      std::move(items.begin() + static_cast<std::ptrdiff_t>(left),
                items.begin() + static_cast<std::ptrdiff_t>(middle), std::back_inserter(scratch));
      std::move(items.begin() + static_cast<std::ptrdiff_t>(right),
                items.begin() + static_cast<std::ptrdiff_t>(end), std::back_inserter(scratch));
    }
    items.swap(scratch);
  }
}

bool isTurnWork(std::string_view role) {
  return role == "trace" || role == "progress" || role == "assistant";
}

int turnWorkIndex(std::string_view role) {
  if (role == "trace") return 0;
  if (role == "progress") return 1;
  return 2;
}

}  // namespace

int roleRank(std::string_view role) {
  if (role == "user") return 0;
  if (isTurnWork(role)) return 1;
  if (role == "changes") return 2;
  return 3;
}

bool lineOrderPrecedes(const TimelineEntry& a, const TimelineEntry& b, bool older,
                       const std::set<Uuid>& existingIDs) {
  const ChatLine& x = *a.line;
  const ChatLine& y = *b.line;
  const bool sameTurn =
      x.codexTurnID && y.codexTurnID && !x.codexTurnID->empty() && *x.codexTurnID == *y.codexTurnID;
  if (sameTurn) {
    const int rankX = roleRank(x.role);
    const int rankY = roleRank(y.role);
    if (rankX != rankY) return rankX < rankY;
    if (x.turnSequence != y.turnSequence) return x.turnSequence < y.turnSequence;
    if (x.role != y.role && (isTurnWork(x.role) || isTurnWork(y.role))) {
      return turnWorkIndex(x.role) < turnWorkIndex(y.role);
    }
  } else if (x.date == y.date && older) {
    const bool xKnown = existingIDs.contains(x.id);
    const bool yKnown = existingIDs.contains(y.id);
    if (xKnown != yKnown) return !xKnown;
  }
  if (x.date != y.date) return x.date < y.date;
  return a.position < b.position;
}

bool roomSummaryPrecedes(const CachedRoomSummary& a, const CachedRoomSummary& b,
                         const std::set<Uuid>& pinnedRoomIDs) {
  const bool aPinned = pinnedRoomIDs.contains(a.id);
  const bool bPinned = pinnedRoomIDs.contains(b.id);
  if (aPinned != bPinned) return aPinned;
  if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
  return a.id.toString() < b.id.toString();
}

void sortRoomsByRecency(std::vector<CachedRoomSummary>& rooms) {
  mergeSort(rooms, [](const CachedRoomSummary& a, const CachedRoomSummary& b) {
    return a.updatedAt > b.updatedAt;
  });
}

void sortLinesByDate(std::vector<ChatLine>& lines) {
  mergeSort(lines, [](const ChatLine& a, const ChatLine& b) { return a.date < b.date; });
}

void sortLinesStably(std::vector<ChatLine>& lines, bool older, const std::set<Uuid>& existingIDs) {
  if (lines.size() < 2) return;
  std::vector<TimelineEntry> entries;
  entries.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) entries.push_back({&lines[i], i});
  const auto precedes = [&](const TimelineEntry& a, const TimelineEntry& b) {
    return lineOrderPrecedes(a, b, older, existingIDs);
  };
  // A room mostly arrives in order (a packet adds a line at the end): one
  // pass over neighbours tells so, where the sort would compare and move
  // every line.
  const bool inOrder = std::adjacent_find(entries.begin(), entries.end(),
                                          [&](const TimelineEntry& a, const TimelineEntry& b) {
                                            return precedes(b, a);
                                          }) == entries.end();
  if (inOrder) return;
  mergeSort(entries, precedes);
  std::vector<ChatLine> sorted;
  sorted.reserve(lines.size());
  for (const TimelineEntry& entry : entries) sorted.push_back(std::move(lines[entry.position]));
  lines = std::move(sorted);
}

}  // namespace hx::ChatRoomOrder
