#include "core/chat/cached_chat_records.h"

#include "core/codec/json_codec.h"

namespace hx {

Json CachedChatRoom::toJson() const {
  return JsonObjectWriter()
      .put("id", id)
      .put("project", project)
      .put("title", title)
      .put("thread", thread)
      .put("lines", lines)
      .put("draft", draft)
      .put("scrollID", scrollID)
      .put("updatedAt", updatedAt)
      .put("lastSyncedTurnID", lastSyncedTurnID)
      .put("lastSyncedTimestampMs", lastSyncedTimestampMs)
      .put("remoteUpdatedAtMs", remoteUpdatedAtMs)
      .put("clientInitiatedTurnIDs", clientInitiatedTurnIDs)
      .put("historyCursor", historyCursor)
      .put("historyBoundaryID", historyBoundaryID)
      .put("latestPageID", latestPageID)
      .take();
}

CachedChatRoom CachedChatRoom::fromJson(const Json& json) {
  const JsonObjectReader r(json, "CachedChatRoom");
  Uuid id = r.required<Uuid>("id");
  std::optional<std::string> project = r.optional<std::string>("project");
  std::string title = r.required<std::string>("title");
  std::optional<std::string> thread = r.optional<std::string>("thread");
  std::vector<ChatLine> lines =
      r.optional<std::vector<ChatLine>>("lines").value_or(std::vector<ChatLine>{});
  std::string draft = r.optional<std::string>("draft").value_or("");
  std::optional<std::string> scrollID = r.optional<std::string>("scrollID");
  const std::optional<WallTime> updatedAt = r.optional<WallTime>("updatedAt");
  return CachedChatRoom{
      .id = id,
      .project = std::move(project),
      .title = std::move(title),
      .thread = std::move(thread),
      .lines = std::move(lines),
      .draft = std::move(draft),
      .scrollID = std::move(scrollID),
      .updatedAt = updatedAt ? *updatedAt : WallTime::now(),
      .lastSyncedTurnID = r.optional<std::string>("lastSyncedTurnID"),
      .lastSyncedTimestampMs = r.optional<std::int64_t>("lastSyncedTimestampMs"),
      .remoteUpdatedAtMs = r.optional<std::int64_t>("remoteUpdatedAtMs"),
      .historyCursor = r.optional<ChatHistoryCursor>("historyCursor"),
      .historyBoundaryID = r.optional<Uuid>("historyBoundaryID"),
      .latestPageID = r.optional<Uuid>("latestPageID"),
      .hasOlderLocalLines = false,
      .clientInitiatedTurnIDs = r.optional<std::set<std::string>>("clientInitiatedTurnIDs")
                                    .value_or(std::set<std::string>{}),
  };
}

Json CachedRoomSummary::toJson() const {
  return JsonObjectWriter()
      .put("id", id)
      .put("project", project)
      .put("title", title)
      .put("thread", thread)
      .put("updatedAt", updatedAt)
      .put("lastText", lastText)
      .put("lastRole", lastRole)
      .put("lastDelivery", lastDelivery)
      .put("draftPreview", draftPreview)
      .put("remoteUpdatedAtMs", remoteUpdatedAtMs)
      .take();
}

CachedRoomSummary CachedRoomSummary::fromJson(const Json& json) {
  const JsonObjectReader r(json, "CachedRoomSummary");
  return CachedRoomSummary{
      .id = r.required<Uuid>("id"),
      .project = r.optional<std::string>("project"),
      .title = r.required<std::string>("title"),
      .thread = r.optional<std::string>("thread"),
      .updatedAt = r.required<WallTime>("updatedAt"),
      .lastText = r.optional<std::string>("lastText"),
      .lastRole = r.optional<std::string>("lastRole"),
      .lastDelivery = r.optional<ChatDeliveryState>("lastDelivery"),
      .draftPreview = r.optional<std::string>("draftPreview"),
      .remoteUpdatedAtMs = r.optional<std::int64_t>("remoteUpdatedAtMs"),
  };
}

Json CachedChatHost::toJson() const {
  return JsonObjectWriter()
      .put("projects", projects)
      .put("catalogNodes", catalogNodes)
      .put("rooms", rooms)
      .put("selected", selected)
      .put("hasCompletedInitialSync", hasCompletedInitialSync)
      .put("hasSavedSyncSelection", hasSavedSyncSelection)
      .put("syncedProjectIDs", syncedProjectIDs)
      .put("excludedThreadIDs", excludedThreadIDs)
      .put("pendingDeletedThreadIDs", pendingDeletedThreadIDs)
      .put("pendingRenamedThreads", pendingRenamedThreads)
      .put("pinnedProjectIDs", pinnedProjectIDs)
      .put("pinnedRoomIDs", pinnedRoomIDs)
      .put("collapsedProjectIDs", collapsedProjectIDs)
      .put("allProjectsCollapsed", allProjectsCollapsed)
      .put("voiceConfig", voiceConfig)
      .put("modelConfig", modelConfig)
      .take();
}

CachedChatHost CachedChatHost::fromJson(const Json& json) {
  const JsonObjectReader r(json, "CachedChatHost");
  const auto strings = [&r](std::string_view key) {
    return r.optional<std::set<std::string>>(key).value_or(std::set<std::string>{});
  };
  CachedChatHost host;
  host.projects = r.optional<std::vector<ChatChoice>>("projects").value_or(host.projects);
  host.catalogNodes =
      r.optional<std::vector<CatalogProjectNode>>("catalogNodes").value_or(host.catalogNodes);
  host.rooms = r.optional<std::vector<CachedRoomSummary>>("rooms").value_or(host.rooms);
  host.selected = r.optional<Uuid>("selected");
  const std::optional<bool> completed = r.optional<bool>("hasCompletedInitialSync");
  const std::optional<bool> saved = r.optional<bool>("hasSavedSyncSelection");
  host.hasSavedSyncSelection = saved ? *saved : completed.value_or(false);
  host.hasCompletedInitialSync = saved ? completed.value_or(false) : false;
  host.syncedProjectIDs = strings("syncedProjectIDs");
  host.excludedThreadIDs = strings("excludedThreadIDs");
  host.pendingDeletedThreadIDs = strings("pendingDeletedThreadIDs");
  host.pendingRenamedThreads =
      r.optional<std::map<std::string, std::string>>("pendingRenamedThreads")
          .value_or(host.pendingRenamedThreads);
  host.pinnedProjectIDs = strings("pinnedProjectIDs");
  host.pinnedRoomIDs = r.optional<std::set<Uuid>>("pinnedRoomIDs").value_or(host.pinnedRoomIDs);
  host.collapsedProjectIDs = strings("collapsedProjectIDs");
  host.allProjectsCollapsed = r.optional<bool>("allProjectsCollapsed").value_or(false);
  host.voiceConfig = r.optional<VoiceConfigSummary>("voiceConfig").value_or(host.voiceConfig);
  host.modelConfig = r.optional<CodexModelConfigSummary>("modelConfig").value_or(host.modelConfig);
  return host;
}

}  // namespace hx
