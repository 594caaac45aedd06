#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/chat/catalog_records.h"
#include "core/chat/chat_history_cursor.h"
#include "core/chat/chat_line.h"
#include "core/chat/codex_model_config.h"
#include "core/chat/voice_config.h"
#include "core/codec/json_fwd.h"
#include "core/codec/uuid.h"

namespace hx {

// One room as the chat client keeps it: its lines and synchronisation markers.
struct CachedChatRoom {
  // Names the room's database file.
  Uuid id;
  std::optional<std::string> project;
  std::string title;
  std::optional<std::string> thread;
  // The lines in memory; a loaded room holds only its newest page.
  std::vector<ChatLine> lines;
  // The unsent composer text.
  std::string draft;
  std::optional<std::string> scrollID;
  WallTime updatedAt;
  // The last turn taken over from the host, and its time in milliseconds.
  std::optional<std::string> lastSyncedTurnID;
  std::optional<std::int64_t> lastSyncedTimestampMs;
  // The host's last update of the thread, milliseconds.
  std::optional<std::int64_t> remoteUpdatedAtMs;
  // Where the next older history page from the host starts.
  std::optional<ChatHistoryCursor> historyCursor;
  std::optional<Uuid> historyBoundaryID;
  std::optional<Uuid> latestPageID;
  // Older lines remain in the room's database; never stored.
  bool hasOlderLocalLines = false;
  // Turns this client started.
  std::set<std::string> clientInitiatedTurnIDs;

  Json toJson() const;
  // "id" and "title" are required; a missing "updatedAt" reads as now.
  static CachedChatRoom fromJson(const Json& json);
  friend bool operator==(const CachedChatRoom&, const CachedChatRoom&) = default;
};

// One entry of the room list.
struct CachedRoomSummary {
  Uuid id;
  std::optional<std::string> project;
  std::string title;
  std::optional<std::string> thread;
  WallTime updatedAt;
  // Preview of the room's last line: its text, role and delivery.
  std::optional<std::string> lastText;
  std::optional<std::string> lastRole;
  std::optional<ChatDeliveryState> lastDelivery;
  std::optional<std::string> draftPreview;
  std::optional<std::int64_t> remoteUpdatedAtMs;

  Json toJson() const;
  static CachedRoomSummary fromJson(const Json& json);
  friend bool operator==(const CachedRoomSummary&, const CachedRoomSummary&) = default;
};

// The client's index of one host ("index.json"): its projects and catalog,
// the room list, and the user's selections and unsettled changes.
struct CachedChatHost {
  std::vector<ChatChoice> projects;
  std::vector<CatalogProjectNode> catalogNodes;
  std::vector<CachedRoomSummary> rooms;
  std::optional<Uuid> selected;
  bool hasCompletedInitialSync = false;
  bool hasSavedSyncSelection = false;
  std::set<std::string> syncedProjectIDs;
  std::set<std::string> excludedThreadIDs;
  // Deletions and renames (thread id -> title) asked for and not yet settled.
  std::set<std::string> pendingDeletedThreadIDs;
  std::map<std::string, std::string> pendingRenamedThreads;
  std::set<std::string> pinnedProjectIDs;
  std::set<Uuid> pinnedRoomIDs;
  std::set<std::string> collapsedProjectIDs;
  bool allProjectsCollapsed = false;
  VoiceConfigSummary voiceConfig = VoiceConfigSummary::defaultSummary();
  CodexModelConfigSummary modelConfig;

  Json toJson() const;
  // Every key may be missing. An index written before the saved-selection flag
  // existed carries its completed flag over into that one.
  static CachedChatHost fromJson(const Json& json);
  friend bool operator==(const CachedChatHost&, const CachedChatHost&) = default;
};

}  // namespace hx
