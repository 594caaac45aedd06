#pragma once

// The person's renames and deletions of chats: applied here at once and kept
// in the host index until the computer's catalog shows them settled; while
// the computer is not reached they wait there, and go out again once a
// connection is ready.
//
// Owns no state: the rooms and the pending edits are the registry's, handed
// in. The link gives the connection, the selected chat and the client's ways
// of entering a room or clearing the selection, and tells the catalog and the
// history requests of a renamed or deleted thread. Lives on the client's loop.

#include <functional>
#include <optional>
#include <string>

#include "core/chat/cached_chat_records.h"
#include "core/chat/chat_packet.h"
#include "core/codec/uuid.h"
#include "remote/chatrooms/chat_room_registry.h"

namespace hx {

class ChatThreadEdits {
 public:
  struct Link {
    std::function<bool()> ready;
    std::function<bool(const ChatPacket&)> send;
    std::function<std::optional<Uuid>()> selected;
    // Makes the room the selected chat, remembered as such.
    std::function<void(const CachedChatRoom&)> enter;
    std::function<void()> clearSelection;
    // The catalog keeps the person's title until the computer's shows it.
    std::function<void(const std::string& thread, const std::string& title)> renamed;
    // A deleted thread: its history requests and catalog record go.
    std::function<void(const std::string& thread)> forget;
  };

  ChatThreadEdits(ChatRoomRegistry& registry, Link link);

  // The trimmed title's first 60 characters; a blank one changes nothing.
  // Kept for the computer until its catalog shows it.
  void renameRoom(const Uuid& roomID, const std::string& title);
  // Removes one room from memory, the index and the store; with `notifyHost`
  // the computer is asked to delete its thread, which stays hidden from
  // later catalogs until one no longer lists it. The selected room's next
  // one is entered, else the selection is cleared.
  void deleteRoom(const Uuid& roomID, bool notifyHost = true);
  // The same, and the thread is no longer synchronised.
  void excludeAndDeleteRoom(const Uuid& roomID);
  // Sends the deletions and renames the computer has not confirmed yet;
  // nothing while not ready.
  void resendPending();

 private:
  ChatRoomRegistry& registry_;
  Link link_;
};

}  // namespace hx
