#pragma once

// The selected room's window: the newest lines the conversation shows and
// how many of them, whether older ones exist, the history views on screen,
// older history paged in from the store or asked of the computer, the draft
// and the scroll position kept with the room, emptying the room here, and
// entering it again.
//
// Owns the views on screen, the window's size and the anchor of the last
// older page; the rooms are the registry's, handed in, and what the views
// read is the client's published properties. The link gives the selected
// room and the connection, and hands the thread's requests to the client.
// Lives on the client's loop.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/chat/chat_line.h"
#include "core/codec/uuid.h"
#include "platform/runtime/event_loop.h"
#include "remote/chat/published.h"
#include "remote/chatrooms/chat_room_registry.h"

namespace hx {

class ChatHistoryWindow {
 public:
  // The newest lines shown when a room is entered.
  static constexpr int kVisibleLimit = 20;
  static constexpr const char* kCouldNotClearChats = "Could not clear chats.";
  static constexpr const char* kCouldNotLoadChats = "Could not load chats.";
  static constexpr const char* kConnectToLoadOlder = "Connect to load older messages.";

  struct Shown {
    Published<std::vector<ChatLine>>& lines;
    Published<bool>& hasOlderHistory;
    Published<std::string>& draft;
    Published<std::optional<std::string>>& scrollID;
    Published<std::uint64_t>& roomEntryToken;
    Published<std::optional<std::string>>& toast;
  };
  struct Link {
    std::function<bool()> ready;
    std::function<std::optional<Uuid>()> selected;
    // The selected room in memory, made from what is shown when nothing
    // holds it yet; only asked for while a room is selected.
    std::function<CachedChatRoom&()> selectedRoom;
    // The room's new history, unless it is current.
    std::function<void(const Uuid&)> refresh;
    // An older page of the room's thread, asked of the computer.
    std::function<void(const CachedChatRoom&)> requestOlder;
    // The room is shown anew: a page of older history asked for the window
    // before is given up.
    std::function<void(const CachedChatRoom&)> leaving;
    // The room's lines went: what the computer was asked of its thread is
    // forgotten.
    std::function<void(const CachedChatRoom&)> cleared;
  };

  ChatHistoryWindow(EventLoop& loop, ChatRoomRegistry& rooms, Shown shown, Link link);

  // A history view came on screen or went away; whether any is on screen.
  void registerHistoryView(const Uuid& view);
  void unregisterHistoryView(const Uuid& view);
  bool hasHistoryView() const { return !views_.empty(); }
  // Shows up to 20 older lines of the selected room: from the window, the
  // store, or the computer.
  void loadOlderHistory();
  // The line that was first before the last page of older lines came in.
  std::optional<Uuid> historyAnchorID() const { return anchor_; }

  // Keeps the composer's text as the selected room's draft: at once with
  // `saveNow`, else after the quiet period. The same text saves nothing.
  void saveDraft(const std::string& text, bool saveNow);
  // The line to scroll to in the selected room, saved after the quiet period.
  void setScrollID(const std::optional<std::string>& id);
  // Empties the selected room's history on this device (not on the
  // computer); its title and draft stay. "Could not clear chats." when the
  // store fails, with every line in place.
  void clearCurrentChat();
  // Shows the selected room anew (its newest lines) and counts an entry.
  void reenterSelectedRoom();

  // Shows a room just entered or shown anew: its newest 20 lines, the
  // older ones left to the store where it holds them.
  void show(const CachedChatRoom& room);
  // Publishes the selected room's window after its lines changed.
  void publish(const CachedChatRoom& room);
  // How many lines the window shows at most; `grow` never shrinks it.
  int visibleCount() const { return visible_; }
  void setVisibleCount(int count) { visible_ = count; }
  void grow(int count) { visible_ = std::max(visible_, count); }

 private:
  friend struct ChatHistoryWindowTestAccess;

  // Makes the published lines equal `window`, editing only what differs when
  // the window continues what is shown (lines left at the front, changed in
  // place or added at the end).
  void update(std::span<const ChatLine> window);

  EventLoop& loop_;
  ChatRoomRegistry& rooms_;
  Shown shown_;
  Link link_;
  std::set<Uuid> views_;
  int visible_ = kVisibleLimit;
  std::optional<Uuid> anchor_;
};

}  // namespace hx
