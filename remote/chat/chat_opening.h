#pragma once

// Opening chats: a room held here is entered at once, a thread the computer
// knows under its stable room, a project's new chat or worktree chat is made
// here, and a room not held is asked of the computer ("open") and entered on
// its answer. While that answer is awaited the client is switching rooms and
// holds its sends back; an open the computer never answers is given up after
// 20 s, and a newer open replaces it.
//
// Owns only the open that waits for the computer; the rooms are the
// registry's, handed in, and the notice, the projects and the selection
// sheet's nodes are the client's published properties. The link gives the
// connection, the selected chat, and the client's own way of entering a
// room. Lives on the client's loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/chat/cached_chat_records.h"
#include "core/chat/catalog_records.h"
#include "core/chat/chat_approval.h"
#include "core/chat/chat_packet.h"
#include "core/codec/uuid.h"
#include "core/protocol/computer_wording.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"
#include "remote/chat/published.h"
#include "remote/chat/selected_chat.h"
#include "remote/chatrooms/chat_room_registry.h"

namespace hx {

class ChatOpening {
 public:
  static constexpr const char* kNewChat = "New chat";
  static constexpr const char* kWorktree = "Worktree";
  static constexpr const char* kTimedOut = "Timed out. Try again.";
  static constexpr const char* kMacIsOffline = ComputerWording::isOffline.data();
  // An "open" the computer has not answered by then is given up.
  static constexpr Seconds kTimeout{20};

  struct Shown {
    Published<std::optional<std::string>>& notice;
    const Published<std::vector<ChatChoice>>& projects;
    const Published<std::vector<CatalogProjectNode>>& syncCandidateNodes;
  };
  struct Link {
    std::function<bool()> ready;
    std::function<bool(const ChatPacket&)> send;
    std::function<SelectedChat()> selected;
    // Makes the room the selected chat, remembered as such.
    std::function<void(const CachedChatRoom&)> enter;
    // Asks for the room's new history unless, without `force`, it is current.
    std::function<void(const Uuid& room, bool force)> syncRoom;
    // The history screen's list of a project's threads is left.
    std::function<void()> leaveHistory;
    // Stores the settings, queue and room an "opened" announces.
    std::function<CachedChatRoom(const ChatPacket&)> storeAnnounced;
  };

  ChatOpening(EventLoop& loop, ChatRoomRegistry& registry, Shown shown, Link link);
  ~ChatOpening();
  ChatOpening(const ChatOpening&) = delete;
  ChatOpening& operator=(const ChatOpening&) = delete;

  // Opens a held room, a thread the computer knows, or a new chat in a
  // project; a room not held is asked of the computer ("open") and entered
  // on its answer.
  void openChat(const std::optional<std::string>& projectID, const std::optional<Uuid>& roomID,
                const std::optional<std::string>& threadID);
  // Opens the chat an approval waits in.
  void openApprovalChat(const ChatApproval& approval);
  // The room to act on: the selected one, else one opened or made for it.
  std::optional<Uuid> newChat();
  // A chat for a new git worktree of the project; the branch goes to the
  // computer as typed.
  void newWorktreeChat(const std::string& projectID, const std::optional<std::string>& branch);
  // Whether an open waits for the computer's answer; sends wait meanwhile.
  bool isSwitching() const { return switching_; }

  // --- What the client tells it ---

  // An "opened": true when it answers the open that waits, whose room is
  // then stored and entered.
  bool answerOpened(const ChatPacket& packet);
  // The open sent as `request` failed: it waits no more.
  void endOpen(const Uuid& request);
  // The connection went: no open waits any more.
  void reset();

 private:
  friend struct ChatOpeningTestAccess;

  void sendOpen(const Uuid& roomID, const std::optional<std::string>& projectID,
                const std::optional<std::string>& threadID);
  // Enters a room now held, ending any open that waited for the computer.
  void enterOpenedRoom(const CachedChatRoom& room);
  // Once the first synchronisation completed, a project a chat is opened
  // in counts as synchronised.
  void addSyncedProject(const std::string& projectID);
  void stopWaiting();
  static Task<void> expire(std::weak_ptr<ChatOpening*> opening, Uuid request);

  EventLoop& loop_;
  ChatRoomRegistry& registry_;
  Shown shown_;
  Link link_;
  // The request of the open that waits.
  std::optional<Uuid> pending_;
  bool switching_ = false;
  // Gives up the open in `pending_`.
  std::optional<TaskHandle> timeout_;
  // Held weakly by the timer: it acts only while this lives.
  std::shared_ptr<ChatOpening*> self_ = std::make_shared<ChatOpening*>(this);
};

}  // namespace hx
