#pragma once

// The computer's catalog of projects and threads merged into the host
// index: the answers to the catalog requests (ChatSync asks for them), the
// announcements of a changed catalog and of threads renamed, deleted or
// archived, and what a rename or deletion made here changes in the index's
// catalog and the selection sheet's.
//
// A thread the computer named for a room before any catalog listed it is
// newer than the catalog: a complete catalog that leaves it out keeps its
// chat until some catalog has listed it. Those threads are kept in memory
// only, so one never listed vanishes after a restart.
//
// Owns only those threads; the index is the registry's, and the projects,
// the running threads, the sheet's nodes and the toast are the client's
// published properties, handed in. The approvals of a thread gone are
// dropped; the rest goes through a narrow link. Lives on the client's loop.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/chat/cached_chat_records.h"
#include "core/chat/catalog_records.h"
#include "core/chat/chat_packet.h"
#include "core/codec/uuid.h"
#include "remote/chat/chat_approvals.h"
#include "remote/chat/published.h"
#include "remote/chatrooms/chat_room_registry.h"

namespace hx {

class ChatCatalog {
 public:
  static constexpr const char* kChatArchivedOnMac = "Chat archived on the computer";

  struct Shown {
    Published<std::vector<ChatChoice>>& projects;
    Published<std::set<std::string>>& runningThreadIDs;
    Published<std::vector<CatalogProjectNode>>& syncCandidateNodes;
    Published<std::optional<std::string>>& toast;
    const Published<bool>& showSyncSelectionSheet;
    const Published<std::optional<Uuid>>& room;
  };
  struct Link {
    // Asks for the catalog: the whole of it with `full`, else the
    // synchronised projects.
    std::function<void(bool full)> requestCatalog;
    // A "syncCatalog" listing every project came.
    std::function<void(const ChatPacket& packet, const std::vector<CatalogProjectNode>& nodes)>
        fullCatalogCame;
    // The computer's catalog changed, for one project or (none) for all.
    std::function<void(const std::optional<std::string>& project)> changed;
    // Any "syncCatalog" came: synchronisation data arrived.
    std::function<void()> answered;
    // Removes one room from memory, the index and the store; the computer
    // is not told.
    std::function<void(const Uuid& room)> deleteRoom;
    // Whether a history view is on screen.
    std::function<bool()> historyShown;
    // Asks for the room's new turns (nothing while not ready).
    std::function<void(const Uuid& room)> refreshRoom;
  };

  ChatCatalog(ChatRoomRegistry& registry, ChatApprovals& approvals, Shown shown, Link link);

  // The computer's packets: "catalogChanged", "threadRenamed", "threadDeleted"
  // and "threadArchived", "syncCatalog".
  void onCatalogChanged(const ChatPacket& packet);
  void onThreadRenamed(const ChatPacket& packet);
  void onThreadRemoved(const ChatPacket& packet);
  void onSyncCatalog(const ChatPacket& packet);

  // Merges a catalog into the host index: nodes, projects, running threads
  // and one room per thread; a complete one removes the rooms of threads it
  // no longer lists. Saves nothing and publishes nothing.
  void apply(const std::vector<CatalogProjectNode>& nodes, bool includeAll,
             bool completeSessionCatalog);
  // A thread renamed or gone, in the index's catalog and the sheet's.
  void renameThread(const std::string& threadID, const std::string& title);
  void removeThread(const std::string& threadID);
  // The computer named the thread for a room: unless a catalog lists it,
  // catalogs leave its chat alone until one does.
  void threadNamed(const std::string& threadID);
  // The thread's rooms went: it leaves the catalogs.
  void forgetThread(const std::string& threadID);

 private:
  // Whether a session of the cached catalog has this thread.
  bool listsThread(const std::string& threadID) const;

  ChatRoomRegistry& registry_;
  ChatApprovals& approvals_;
  Shown shown_;
  Link link_;
  std::set<std::string> unlistedNewThreads_;
};

}  // namespace hx
