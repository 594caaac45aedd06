#pragma once

// The catalog requests and the first synchronisation with a computer: asking
// for the catalog (the whole of it while the first synchronisation is to
// come, else the synchronised projects) with the expiry of a full request,
// the selection sheet, applying the person's choice, the pump that keeps four
// rooms' history requests in flight with its watchdog, and the completion
// once every room and the model settings came and the index saved.
//
// Owns only its requests and the first synchronisation's progress; the
// sheet, the progress and the selected chat are the client's published
// properties, handed in. Rooms are reached through the registry, the rest
// through a narrow link. Lives on the client's loop.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/chat/cached_chat_records.h"
#include "core/chat/catalog_records.h"
#include "core/chat/chat_packet.h"
#include "core/codec/uuid.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"
#include "remote/chat/chat_model_settings.h"
#include "remote/chat/chat_request_error.h"
#include "remote/chat/published.h"
#include "remote/chatrooms/chat_room_registry.h"

namespace hx {

class ChatSync {
 public:
  static constexpr const char* kConnectAndReload = "Connect and reload.";
  static constexpr const char* kUpdateHost = ChatRequestError::kUpdateHost;
  static constexpr const char* kReloadAndTryAgain = ChatModelSettings::kReloadAndTryAgain;
  static constexpr const char* kCouldNotSaveTryAgain = "Could not save. Try again.";
  static constexpr const char* kCouldNotLoadChats = "Could not load chats.";
  static constexpr const char* kTryAgain = "Try again.";
  static constexpr const char* kTimedOut = "Timed out. Try again.";
  static constexpr const char* kSyncingSettings = "Syncing settings…";
  // The first synchronisation ends when nothing moved for this long.
  static constexpr Seconds kInitialSyncTimeout{45};
  // Rooms whose history is asked for at the same time.
  static constexpr std::size_t kInitialRoomsInFlight = 4;
  // A full catalog request unanswered by then fails the sheet's wait.
  static constexpr Seconds kCatalogRequestTimeout{45};
  // How often the synchronised projects' catalog is asked for again.
  static constexpr Seconds kCatalogRefreshInterval{60};
  static constexpr Seconds kLiveStreamCatalogRefreshInterval{180};

  struct Shown {
    Published<bool>& ready;
    Published<bool>& supportsLiveStream;
    Published<std::vector<CatalogProjectNode>>& syncCandidateNodes;
    Published<bool>& showSyncSelectionSheet;
    Published<bool>& isInitialSyncSelection;
    Published<std::optional<std::string>>& initialSyncProgress;
    Published<int>& initialSyncCompletedCount;
    Published<int>& initialSyncTotalCount;
    Published<std::optional<std::string>>& initialSyncError;
    Published<bool>& receivedFullCatalog;
    Published<std::optional<Uuid>>& room;
  };
  struct Link {
    std::function<bool(const ChatPacket&)> send;
    // A packet made here, handled as if the computer sent it.
    std::function<void(const ChatPacket&)> receive;
    // Merges a catalog into the host index (saves and publishes nothing).
    std::function<void(const std::vector<CatalogProjectNode>& nodes, bool includeAll,
                       bool complete)>
        applyCatalog;
    // A room the person's choice left out, gone from the registry: its
    // thread's requests end and, when selected, the selection empties.
    std::function<void(const CachedRoomSummary& summary)> roomLeft;
    // A room's whole history was asked for with `request`.
    std::function<void(const CachedRoomSummary& summary, const Uuid& request)> roomRequested;
    // The thread's history request ends when it is still `request`.
    std::function<void(const std::string& thread, const Uuid& request)> endRoomRequest;
    // Asks for the room's new turns.
    std::function<void(const CachedChatRoom& room)> requestRoomHistory;
    // The model settings the first synchronisation downloaded.
    std::function<void(const ChatPacket& answer)> applyModelConfig;
  };

  ChatSync(EventLoop& loop, ChatRoomRegistry& registry, Shown shown, Link link);
  ~ChatSync();
  ChatSync(const ChatSync&) = delete;
  ChatSync& operator=(const ChatSync&) = delete;

  // Asks for the catalog: the whole of it with `force` or before the first
  // synchronisation completed (answered or timed out after 45 s), else only
  // the synchronised projects. Nothing while not ready.
  void syncCatalog(bool force);
  // Asks for the room's new history unless, without `force`, it is current.
  // Only a room with a project and a thread is ever asked for.
  void syncRoomIfNeeded(const Uuid& room, bool force);
  // Offers the first synchronisation's sheet again (unless it completed or
  // the person closed it this session) and asks for what it lists: a full
  // catalog with `forceCatalog`, else only while none came or is awaited.
  void presentInitialSyncSelection(bool forceCatalog);
  // "Syncing 3/10…", or "Syncing settings…" without rooms.
  static std::string initialSyncProgressText(std::size_t completed, std::size_t total);
  // Opens the selection sheet; `initial` defaults to whether the first
  // synchronisation is still to come.
  void showSyncSelection(std::optional<bool> initial = std::nullopt);
  // Closes the sheet, cancelling a synchronisation that runs; a first one
  // is not offered again this session.
  void dismissSyncSelection();
  // Ends a running synchronisation without an error.
  void cancelInitialSync();
  // Applies the person's choice of projects and excluded threads; the first
  // time it then downloads the model settings and every chosen room's
  // history, four rooms at a time.
  void startInitialSync(const std::set<std::string>& projectIDs,
                        const std::set<std::string>& excludedThreadIDs);
  // Whether the first synchronisation waits for the room's history.
  bool isRoomSyncInFlight(const Uuid& room) const;

  // --- What the client tells it ---

  // Ends a running first synchronisation, showing `error`; the requests it
  // made end with it.
  void reset(const std::optional<std::string>& error);
  // The link is gone or another computer's cache is in use: no full catalog
  // is awaited any more.
  void forgetCatalogRequest() { catalogRequest_.reset(); }
  // The sheet may be offered again this session.
  void offerAgain() { deferredForSession_ = false; }
  // Whether a full catalog request waits for its answer.
  bool awaitsCatalog() const { return catalogRequest_.has_value(); }
  // Whether the synchronised projects' catalog is due again.
  bool catalogRefreshDue() const { return loop_.now() >= nextCatalogRefresh_; }
  // The live stream brings changes: the next refresh waits longer.
  void holdCatalogRefresh();
  // A whole catalog came ("syncCatalog" with every project).
  void fullCatalogCame(const ChatPacket& packet, const std::vector<CatalogProjectNode>& nodes);
  // An "error": true when it answered a request of this part.
  bool answerError(const ChatPacket& packet);
  // A "modelConfigResult": true when the first synchronisation waited for it.
  bool answerModelConfig(const ChatPacket& packet);
  // The room whose history the first synchronisation asked for with this
  // request.
  std::optional<CachedRoomSummary> inFlightRoom(const std::optional<Uuid>& request) const;
  // A batch of that room's history came: false when the host does not page
  // right, which ends the synchronisation.
  bool acceptBatch(const ChatPacket& packet, const CachedRoomSummary& summary);
  // That room's whole history came and was merged.
  void roomSynced(const ChatPacket& packet, const CachedRoomSummary& summary);

 private:
  friend struct ProjectChatClientTestAccess;

  void requestNextInitialRooms();
  void restartTimeout();
  static Task<void> watch(std::weak_ptr<ChatSync*> sync);
  static Task<void> expireCatalogRequest(std::weak_ptr<ChatSync*> sync, ChatPacket sent);
  // Marks the first synchronisation complete once every room and the model
  // settings came, and the index saved with the mark.
  void completeIfDone();
  MonotonicTime after(Seconds delay) const;

  EventLoop& loop_;
  ChatRoomRegistry& registry_;
  Shown shown_;
  Link link_;
  MonotonicTime nextCatalogRefresh_;
  std::optional<Uuid> catalogRequest_;
  // The newest full request's expiry.
  std::optional<TaskHandle> catalogExpiry_;
  std::set<std::string> possiblyTruncatedProjects_;
  std::vector<CachedRoomSummary> initialRooms_;
  int nextRoomIndex_ = 0;
  int completedRooms_ = 0;
  std::optional<Uuid> configRequest_;
  bool configCompleted_ = false;
  // By request id.
  std::map<Uuid, CachedRoomSummary> inFlightRooms_;
  bool deferredForSession_ = false;
  std::optional<TaskHandle> timeout_;
  // Held weakly by the timers: they act only while this lives.
  std::shared_ptr<ChatSync*> self_ = std::make_shared<ChatSync*>(this);
};

}  // namespace hx
