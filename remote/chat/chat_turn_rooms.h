#pragma once

// The computer's turns into the rooms: finished lines and history pages,
// streamed deltas and traces, and the end of a turn. The room functions of
// chat_room_merge.h change the lines; here are the live settings, running
// threads, saves and the selected room's window around them.
//
// Owns no state of its own: the live settings, the running threads and the
// selected chat's project and thread are the client's published properties
// it changes, and the selected room, its shown lines and the first
// synchronisation's progress those it reads, all handed in. Rooms are the
// registry's and the selected room's window is ChatHistoryWindow; which room
// a packet is for, and whether the person is told of a turn that ended,
// come through `Link`. Lives on the client's loop.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/chat/cached_chat_records.h"
#include "core/chat/chat_line.h"
#include "core/chat/chat_packet.h"
#include "core/chat/chat_thread_live_settings.h"
#include "core/codec/uuid.h"
#include "platform/runtime/event_loop.h"
#include "remote/chat/chat_history_window.h"
#include "remote/chat/published.h"
#include "remote/chatrooms/chat_room_registry.h"

namespace hx {

class ChatTurnRooms {
 public:
  struct Shown {
    Published<std::map<Uuid, ChatThreadLiveSettings>>& roomSettings;
    Published<std::set<std::string>>& runningThreadIDs;
    Published<std::optional<std::string>>& project;
    Published<std::optional<std::string>>& thread;
    // Read only.
    const Published<std::optional<Uuid>>& room;
    const Published<std::vector<ChatLine>>& lines;
    const Published<std::optional<std::string>>& initialSyncProgress;
  };
  struct Link {
    // The room a packet about a thread belongs to.
    std::function<std::optional<Uuid>(const ChatPacket&)> resolveRoom;
    // The title a room made for a packet gets from its project.
    std::function<std::string(const std::optional<std::string>& projectID)> projectName;
    std::function<std::optional<std::string>(const Uuid&)> roomThread;
    // Whether a turn that ended is told to the person (the application is in
    // the background and someone listens), and the telling.
    std::function<bool()> tellsEndedTurns;
    std::function<void(const std::string& title, const std::string& message)> turnEnded;
  };

  ChatTurnRooms(EventLoop& loop, ChatRoomRegistry& registry, ChatHistoryWindow& window, Shown shown,
                Link link);

  // A "lines" packet or history page into room `roomID`: merged, saved
  // unless nothing changed, and republished when selected. `older`: the
  // page answers a request for older history (20 more lines are shown).
  void mergeIncomingLines(const ChatPacket& packet, const Uuid& roomID, bool older);
  // A piece of a running turn ("streamDelta") and a segment's whole trace
  // ("traceUpdated"): the turn's room is made when needed, its thread marked
  // running, and the room saved after the quiet period.
  void applyStreamDelta(const ChatPacket& packet);
  void applyTraceUpdate(const ChatPacket& packet);
  // A turn started or ended ("turnStateChanged"): the running threads and
  // live settings follow; once the room's thread runs nothing, what still
  // streams ends and the finished turns fold, saved at once.
  void applyTurnStateChange(const ChatPacket& packet);

 private:
  // The room a streamed packet of `turnID` goes to, made when needed, with
  // the packet's project and thread; its thread marked running when
  // `running`. Where the registry holds it; null when the packet names no
  // room.
  CachedChatRoom* turnRoom(const ChatPacket& packet, const std::string& turnID, bool running);
  // Stores a room a streamed packet changed in place and arms its debounced
  // save.
  void storeStreamedRoom(CachedChatRoom& changed);

  EventLoop& loop_;
  ChatRoomRegistry& registry_;
  ChatHistoryWindow& window_;
  Shown shown_;
  Link link_;
};

}  // namespace hx
