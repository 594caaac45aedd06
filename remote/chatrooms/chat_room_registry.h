#pragma once

// One computer's rooms as this device keeps them: the host index (the rooms'
// summaries, the synchronised projects, pins and collapsed groups, excluded
// threads), the rooms memory holds, their writes to the chat history store
// with the debounced save, and the room list and side bar groups built from
// the index.
//
// Owns that state and the store; the published lists are its owner's,
// handed the new values through the link, which also says what a room's row
// shows of a running turn and hears of a failed write. A "lines" packet's
// acknowledgement waits here until its room is written. Lives on its owner's
// loop.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/chatstore/chat_history_store.h"
#include "core/base/time.h"
#include "core/chat/cached_chat_records.h"
#include "core/chat/chat_line.h"
#include "core/chat/chat_timeline.h"
#include "core/codec/uuid.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"
#include "remote/chatrooms/chat_room_saves.h"

namespace hx {

class ChatRoomRegistry {
 public:
  // The quiet period of the debounced save of a room.
  static constexpr Seconds kPersistDelay{0.25};

  struct Link {
    // The room list and the side bar's groups, each time they change.
    std::function<void(std::vector<ChatChoice>)> publishRooms;
    std::function<void(std::vector<ProjectSessionGroup>)> publishGroups;
    // The groups on screen, and the projects the computer named, in its order.
    std::function<const std::vector<ProjectSessionGroup>&()> shownGroups;
    std::function<const std::vector<ChatChoice>&()> projects;
    // The room on screen.
    std::function<std::optional<Uuid>()> selected;
    // Fills in whether the row's thread runs and what its turn is doing.
    std::function<void(SessionRowItem&)> runningState;
    // A room's summary names a thread it did not name before.
    std::function<void(const std::string& thread)> threadNamed;
    // A room's write failed; what memory holds is written again next time.
    std::function<void()> saveFailed;
    // A request whose lines the store now holds.
    std::function<void(const Uuid& request)> acknowledge;
  };

  ChatRoomRegistry(EventLoop& loop, ChatHistoryStore store, Link link);
  ~ChatRoomRegistry();
  ChatRoomRegistry(const ChatRoomRegistry&) = delete;
  ChatRoomRegistry& operator=(const ChatRoomRegistry&) = delete;

  // --- The computer whose rooms these are ---

  const std::optional<std::string>& hostID() const { return hostID_; }
  // Names the computer whose cache is written from now on.
  void bind(const std::string& hostID) { hostID_ = hostID; }
  // No computer: the index empties and no room stays in memory.
  void unbind();
  // Reads the computer's index in place of the one in use (empty when it is
  // missing or unreadable), sorted by recency; no room stays in memory and
  // no acknowledgement waits. Publishes nothing.
  void load(const std::string& hostID);
  // The index as memory holds it (the synchronised projects, the excluded
  // threads, whether the first synchronisation completed); the catalog and
  // the synchronisation edit it in place and save it with saveIndex().
  CachedChatHost& index() { return index_; }
  const CachedChatHost& index() const { return index_; }
  ChatHistoryStore& store() { return store_; }
  const ChatHistoryStore& store() const { return store_; }
  // The room of a Codex thread on this computer (see ChatRooms).
  Uuid stableRoomID(const std::string& project, const std::string& thread) const;

  // --- Rooms in memory ---

  // The room where memory holds it, read from the store or made from its
  // summary when needed; null when there is none. Valid until it leaves memory.
  CachedChatRoom* held(const Uuid& id);
  // A copy of the same.
  std::optional<CachedChatRoom> room(const Uuid& id);
  // The room only when memory holds it already.
  const CachedChatRoom* inMemory(const Uuid& id) const;
  const std::map<Uuid, CachedChatRoom>& heldRooms() const { return held_; }
  CachedChatRoom& hold(CachedChatRoom room);
  // The room leaves memory unless the store lacks some of its changes.
  void releaseIfSaved(const Uuid& id);
  // A room made in memory that nothing filled leaves it again.
  void discard(const Uuid& id) { held_.erase(id); }
  // Memory keeps only the room's newest lines; the store has the rest.
  void holdTrimmed(const CachedChatRoom& room);
  // Whether the debounced save waits to write the room, and whether its last
  // write failed.
  bool savePending(const Uuid& id) const { return dirty_ == id; }
  bool writeFailed(const Uuid& id) const { return saves_.hasUnsaved(id); }
  // Whether the store has the line in the room (false when it cannot tell).
  bool storeHoldsLine(const Uuid& line, const Uuid& room) const;

  // --- Changing rooms ---

  // Puts the room's summary into the index; with `resort` the index is
  // sorted and published again. Neither the computer's update time nor the
  // room's date goes back.
  void upsertSummary(const CachedChatRoom& room, bool resort);
  // Stores a new version of the room: memory, index and, at once, the store
  // (the index too unless `quiet`).
  void mutate(const CachedChatRoom& room, bool prependingOlder = false, bool quiet = false);
  // The same for a room changed where memory holds it.
  void storeHeld(const CachedChatRoom& room, bool prependingOlder, bool quiet);
  // A catalog's project and title for a room: in memory, else in the store.
  void retitle(const Uuid& id, const std::string& project, const std::string& title);
  // Removes the room from memory, the index, the pins and the store; its
  // waiting acknowledgements are sent. Publishes nothing.
  void remove(const Uuid& id);
  // Removes the room's lines from the store; false (and nothing changed)
  // when the store fails.
  bool eraseStoredLines(const Uuid& id);

  // --- Saving ---

  // Writes the room after the quiet period; another room waiting is written
  // first.
  void schedulePersist(const Uuid& id);
  // Writes the room waiting for its debounced save, and the index, now.
  void flush();
  // Writes the room now, in place of a debounced save of it.
  void persistNow(const CachedChatRoom& room, const std::optional<CachedChatRoom>& baseline,
                  bool prependingOlder = false);
  void saveIndex();
  // Acknowledges at once when nothing of the room waits to be written, else
  // with the room's next successful write (or when its files go).
  void acknowledgeWhenSaved(const Uuid& room, const Uuid& request);
  // The waiting acknowledgements are dropped: the computer sends those
  // lines again on its next channel.
  void dropWaitingAcks() { waitingAcks_.clear(); }
  // The room list and the groups published anew.
  void publish();

  // --- The side bar ---

  // Publishes the groups anew from the index and the projects.
  void regroup();
  // Whether every group counts as collapsed: the flag, or every published
  // group's project collapsed; with no group the flag alone.
  bool areAllProjectsCollapsed() const;
  void togglePinnedProject(const std::string& projectID);
  void togglePinnedRoom(const Uuid& roomID);
  // With everything collapsed by the flag, only this project opens.
  void toggleProjectCollapsed(const std::string& projectID);
  void toggleAllProjectsCollapsed();

  // --- Computers ---

  // The latest chat of a computer for a list of computers: this one's from
  // memory, any other's read once from its stored index.
  std::optional<HostChatPreview> chatPreview(const std::string& hostID);
  // Removes everything stored of a computer's chats. For the bound one the
  // index and memory empty (nothing pending is written) and empty lists are
  // published; true then.
  bool forget(const std::string& hostID);

 private:
  friend struct ChatRoomRegistryTestAccess;

  static Task<void> debouncedSave(std::weak_ptr<ChatRoomRegistry*> registry);
  void cancelPendingSave();
  void sendSavedAcks(const Uuid& room);
  SessionRowItem sessionRow(const CachedRoomSummary& summary, const std::string& projectID) const;
  std::set<std::string> publishedProjectIDs() const;
  void saveIndexAndRegroup();

  EventLoop& loop_;
  ChatHistoryStore store_;
  Link link_;
  std::optional<std::string> hostID_;
  CachedChatHost index_;
  std::map<Uuid, CachedChatRoom> held_;
  ChatRoomSaves saves_{store_};
  // Other computers' latest chats, read once each.
  std::map<std::string, CachedRoomSummary> previews_;
  std::set<std::string> previewsRead_;
  std::optional<TaskHandle> pendingSave_;
  std::optional<Uuid> dirty_;
  // The "lineAck"s of lines not yet written, by room.
  std::map<Uuid, std::vector<Uuid>> waitingAcks_;
  // Held weakly by the debounced save: it acts only while this lives.
  std::shared_ptr<ChatRoomRegistry*> self_ = std::make_shared<ChatRoomRegistry*>(this);
};

}  // namespace hx
