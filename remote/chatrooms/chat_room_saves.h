#pragma once

// The writes of rooms into the chat history store, and what the client
// believes the store holds for each room it has in memory. The store writes
// a room's lines against a baseline (the lines it holds): a baseline that
// claims more than the store holds loses lines, so the baseline of a write
// is, in this order, the copy a failed write left the store with, the copy
// last written or read, and only then the caller's.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/chatstore/chat_history_store.h"
#include "core/base/time.h"
#include "core/chat/cached_chat_records.h"
#include "core/codec/uuid.h"

namespace hx {

class ChatRoomSaves {
 public:
  explicit ChatRoomSaves(const ChatHistoryStore& store) : store_(store) {}

  // Writes the room; false when the store failed. A failed write records
  // what the store still holds (the baseline used, or an empty shell of the
  // room when there was none, made at `now`), unless a record is there
  // already; the next successful write removes it.
  bool write(const CachedChatRoom& room, std::string_view hostID,
             const std::optional<CachedChatRoom>& baseline, bool prependingOlder, WallTime now);
  // The room as read from the store.
  void read(const CachedChatRoom& room);
  // The room in memory kept only `lines` (the rest stays in the store).
  void trimmed(const Uuid& room, std::span<const ChatLine> lines);
  // The room left memory, or its files were removed: nothing is known of it.
  void forget(const Uuid& room);
  void clear();

  bool hasUnsaved(const Uuid& room) const { return unsavedBaselines_.contains(room); }
  const std::map<Uuid, CachedChatRoom>& unsavedBaselines() const { return unsavedBaselines_; }

 private:
  const ChatHistoryStore& store_;
  // Rooms whose last write failed, with what the store still holds.
  std::map<Uuid, CachedChatRoom> unsavedBaselines_;
  // Rooms whose last write succeeded, as written.
  std::map<Uuid, CachedChatRoom> written_;
};

}  // namespace hx
