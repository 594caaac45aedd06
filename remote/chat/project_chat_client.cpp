#include "remote/chat/project_chat_client.h"

#include <algorithm>

#include "core/media/tailscale_detector.h"
#include "core/protocol/computer_wording.h"
#include "remote/chatrooms/chat_room_order.h"

namespace hx {

namespace {

constexpr const char* kConnectionLost = "Connection lost. Reconnect and sync again.";

}  // namespace

std::shared_ptr<ProjectChatClient> ProjectChatClient::create(EventLoop& loop, Parts parts) {
  std::shared_ptr<ProjectChatClient> client(new ProjectChatClient(loop, std::move(parts)));
  client->connection_.setOwner(client);
  return client;
}

ProjectChatClient::ProjectChatClient(EventLoop& loop, Parts parts)
    : ChatClientState([this] { clearSyncStateIfDisconnected(); }),
      loop_(loop),
      terminals_(loop, terminalWindows,
                 {.ready = [this] { return ready.get(); },
                  .hostID = [this] { return currentHostID(); },
                  .project = [this] { return project.get(); },
                  .send = [this](const ChatPacket& packet) { return sendPacket(packet); },
                  .acknowledge = [this](const Uuid& request) { acknowledge(request); },
                  .showOffline = [this] { notice.set(std::string(ComputerWording::isOffline)); }}),
      git_(loop, gitUpdates,
           {.ready = [this] { return ready.get(); },
            .scope = [this] { return workspaceScope(); },
            .workspaceTools = [this] { return supportsWorkspaceTools.get(); },
            .send = [this](const ChatPacket& packet) { return sendPacket(packet); }}),
      calls_(
          loop,
          {.callID = callID, .callState = callState, .voiceConfig = voiceConfig, .notice = notice},
          std::move(parts.voicePersistence),
          {.ready = [this] { return ready.get(); },
           .send = [this](const ChatPacket& packet) { return sendPacket(packet); },
           .handle = [this](const ChatPacket& packet) { handlePacket(packet); },
           .room = [this](const Uuid& id) { return registry_.room(id); },
           .linesBefore = [this](const Uuid& id,
                                 const Uuid& before) -> std::optional<ChatHistoryStore::LinePage> {
             if (!registry_.hostID()) return std::nullopt;
             return registry_.store().loadLines(id, *registry_.hostID(), before);
           },
           .audio = [this] { return callAudio.get(); }}),
      models_(loop,
              {.config = modelConfig,
               .roomSettings = roomSettings,
               .toast = toast,
               .codexMissing = codexMissing},
              {.ready = [this] { return ready.get(); },
               .workspaceTools = [this] { return supportsWorkspaceTools.get(); },
               .send = [this](const ChatPacket& packet) { return sendPacket(packet); },
               .selected =
                   [this] { return selectedChat(); },
               .roomThread = [this](const Uuid& id) { return roomThreadID(id); },
               .setRoomSettings =
                   [this](const Uuid& id, const ChatThreadLiveSettings& settings,
                          const std::optional<std::string>& threadID) {
                     setRoomSettings(id, settings, threadID);
                   },
               .keep =
                   [this](const CodexModelConfigSummary& config) {
                     registry_.index().modelConfig = config;
                     registry_.saveIndex();
                   }}),
      lists_({.historyProject = historyProject,
              .history = history,
              .dialThreadsProject = dialThreadsProject,
              .dialThreads = dialThreads,
              .archivedThreads = archivedThreads,
              .isLoadingArchivedThreads = isLoadingArchivedThreads,
              .notice = notice,
              .toast = toast},
             {.ready = [this] { return ready.get(); },
              .send = [this](const ChatPacket& packet) { return sendPacket(packet); },
              .restored =
                  [this](const std::optional<std::string>& threadID) {
                    if (threadID) registry_.index().pendingDeletedThreadIDs.erase(*threadID);
                    if (registry_.index().hasCompletedInitialSync) sync_.syncCatalog(false);
                  }}),
      approvals_({.approvals = approvals, .toast = toast},
                 {.ready = [this] { return ready.get(); },
                  .send = [this](const ChatPacket& packet) { return sendPacket(packet); },
                  .room = [this] { return room.get(); },
                  .thread = [this] { return thread.get(); },
                  .roomThread = [this](const Uuid& id) { return roomThreadID(id); }}),
      turns_(loop,
             {.queuedItems = queuedItems,
              .traceManualExpansion = traceManualExpansion,
              .activeSideChat = activeSideChat,
              .notice = notice,
              .roomSettings = roomSettings,
              .runningThreadIDs = runningThreadIDs,
              .lines = lines},
             registry_, approvals_,
             {.ready = [this] { return ready.get(); },
              .send = [this](const ChatPacket& packet) { return sendPacket(packet); },
              .selected =
                  [this] { return selectedChat(); },
              .roomThread = [this](const Uuid& id) { return roomThreadID(id); },
              .newChat = [this] { return opening_.newChat(); },
              .showSteer =
                  [this](const ChatLine& line) {
                    appendLine({line}, *room.get(), project.get(), thread.get(), std::nullopt,
                               std::nullopt);
                    window_.saveDraft("", true);
                  },
              .retract = [this](const Uuid& line,
                                const Uuid& roomID) { sending_.retractRejectedLine(line, roomID); },
              .resolveRoom = [this](const ChatPacket& packet) { return resolveRoomID(packet); },
              .local = [this] { return static_cast<bool>(localSend); }}),
      connection_(loop,
                  {.status = status,
                   .notice = notice,
                   .ready = ready,
                   .tailscaleRecommended = tailscaleRecommended,
                   .liveStream = supportsLiveStream},
                  {.environment = std::move(parts.environment),
                   .factory = std::move(parts.factory),
                   .tailscaleStatus = parts.tailscaleStatus
                                          ? std::move(parts.tailscaleStatus)
                                          : [] { return TailscaleDetector::currentStatus(); }},
                  {.opened = [this](const std::string& hostID) { channelDidOpen(hostID); },
                   .receive = [this](const ChatPacket& packet) { handlePacket(packet); },
                   .reset = [this] { opening_.reset(); },
                   .refresh = [this] { refreshCurrentRoom(); },
                   .resumed = [this] { refreshAfterResume(); }}),
      background_(loop, {.ready = [this] { return ready.get(); },
                         .local = [this] { return static_cast<bool>(localSend); },
                         .connectionToBackground = [this] { connection_.enterBackground(); },
                         .suspendConnection = [this] { connection_.suspend(); },
                         .connectionToForeground = [this] { return connection_.enterForeground(); },
                         .resumeConnection = [this](bool force) { connection_.resume(force); },
                         .prepareRefresh =
                             [this] {
                               if (!connection_.hasSession()) return false;
                               connection_.prepareRefresh();
                               return true;
                             },
                         .refresh = [this] { refreshAfterResume(); },
                         .offerInitialSync = [this] { offerInitialSyncAgain(); },
                         .historyIdle = [this] { return pages_.idle(); },
                         .awaitsCatalog = [this] { return sync_.awaitsCatalog(); },
                         .flush = [this] { registry_.flush(); }}),
      localRefresh_(loop, {.active = [this] { return localSend && ready.get(); },
                           .liveStream = [this] { return supportsLiveStream.get(); },
                           .refresh = [this] { refreshCurrentRoom(); }}),
      opening_(
          loop, registry_,
          {.notice = notice, .projects = projects, .syncCandidateNodes = syncCandidateNodes},
          {.ready = [this] { return ready.get(); },
           .send = [this](const ChatPacket& packet) { return sendPacket(packet); },
           .selected = [this] { return selectedChat(); },
           .enter = [this](const CachedChatRoom& opened) { enterRoom(opened, true); },
           .syncRoom = [this](const Uuid& id, bool force) { sync_.syncRoomIfNeeded(id, force); },
           .leaveHistory =
               [this] {
                 historyProject.set(std::nullopt);
                 history.set({});
               },
           .storeAnnounced =
               [this](const ChatPacket& packet) { return storeAnnouncedRoom(packet); }}),
      catalog_(registry_, approvals_,
               {.projects = projects,
                .runningThreadIDs = runningThreadIDs,
                .syncCandidateNodes = syncCandidateNodes,
                .toast = toast,
                .showSyncSelectionSheet = showSyncSelectionSheet,
                .room = room},
               {.requestCatalog = [this](bool full) { sync_.syncCatalog(full); },
                .fullCatalogCame =
                    [this](const ChatPacket& packet, const std::vector<CatalogProjectNode>& nodes) {
                      sync_.fullCatalogCame(packet, nodes);
                    },
                .changed =
                    [this](const std::optional<std::string>& projectID) {
                      lists_.catalogChanged(projectID);
                    },
                .answered = [this] { background_.dataArrived(); },
                .deleteRoom = [this](const Uuid& id) { threadEdits_.deleteRoom(id, false); },
                .historyShown = [this] { return window_.hasHistoryView(); },
                .refreshRoom = [this](const Uuid& id) { sync_.syncRoomIfNeeded(id, true); }}),
      registry_(
          loop, std::move(parts.store),
          {.publishRooms = [this](std::vector<ChatChoice> list) { rooms.set(std::move(list)); },
           .publishGroups =
               [this](std::vector<ProjectSessionGroup> groups) {
                 projectGroups.set(std::move(groups));
               },
           .shownGroups = [this]() -> const std::vector<ProjectSessionGroup>& {
             return projectGroups.get();
           },
           .projects = [this]() -> const std::vector<ChatChoice>& { return projects.get(); },
           .selected = [this] { return room.get(); },
           .runningState =
               [this](SessionRowItem& row) {
                 row.isRunning = turns_.isThreadRunning(row.roomID, row.threadID);
                 if (row.isRunning) {
                   row.runningStatusText = turns_.turnStatusText(row.roomID, row.threadID);
                 }
               },
           .threadNamed = [this](const std::string& threadID) { catalog_.threadNamed(threadID); },
           .saveFailed = [this] { toast.set(kCouldNotSaveChats); },
           .acknowledge = [this](const Uuid& request) { acknowledge(request); }}),
      sync_(loop, registry_,
            {.ready = ready,
             .supportsLiveStream = supportsLiveStream,
             .syncCandidateNodes = syncCandidateNodes,
             .showSyncSelectionSheet = showSyncSelectionSheet,
             .isInitialSyncSelection = isInitialSyncSelection,
             .initialSyncProgress = initialSyncProgress,
             .initialSyncCompletedCount = initialSyncCompletedCount,
             .initialSyncTotalCount = initialSyncTotalCount,
             .initialSyncError = initialSyncError,
             .receivedFullCatalog = receivedFullCatalog,
             .room = room},
            {.send = [this](const ChatPacket& packet) { return sendPacket(packet); },
             .receive = [this](const ChatPacket& packet) { handlePacket(packet); },
             .applyCatalog =
                 [this](const std::vector<CatalogProjectNode>& nodes, bool includeAll,
                        bool complete) { catalog_.apply(nodes, includeAll, complete); },
             .roomLeft = [this](const CachedRoomSummary& summary) { pages_.leaveRoom(summary); },
             .roomRequested =
                 [this](const CachedRoomSummary& summary, const Uuid& request) {
                   pages_.initialRequested(summary, request);
                 },
             .endRoomRequest =
                 [this](const std::string& threadID, const Uuid& request) {
                   pages_.endRequest(threadID, request);
                 },
             .requestRoomHistory =
                 [this](const CachedChatRoom& target) {
                   pages_.request(target, *target.project, *target.thread, std::nullopt);
                 },
             .applyModelConfig =
                 [this](const ChatPacket& answer) {
                   models_.apply(*answer.modelConfig, answer.configRevision);
                 }}),
      pages_(loop,
             {.supportsLiveStream = supportsLiveStream,
              .initialSyncProgress = initialSyncProgress,
              .room = room},
             {.send = [this](const ChatPacket& packet) { return sendPacket(packet); },
              .roomOfThread =
                  [this](const std::optional<std::string>& threadID) {
                    return threadID ? roomIDForThread(*threadID) : std::nullopt;
                  },
              .merge = [this](const ChatPacket& batch, const Uuid& roomID,
                              bool older) { turnRooms_.mergeIncomingLines(batch, roomID, older); },
              .arrived = [this] { background_.dataArrived(); },
              .loadOlder = [this] { window_.loadOlderHistory(); },
              .clearSelection = [this] { clearSelection(); },
              .initialRoom =
                  [this](const std::optional<Uuid>& request) {
                    return sync_.inFlightRoom(request);
                  },
              .acceptInitial =
                  [this](const ChatPacket& batch, const CachedRoomSummary& summary) {
                    return sync_.acceptBatch(batch, summary);
                  },
              .initialSynced =
                  [this](const ChatPacket& batch, const CachedRoomSummary& summary) {
                    sync_.roomSynced(batch, summary);
                  }}),
      sending_(loop, registry_, {.notice = notice, .draft = draft},
               {.ready = [this] { return ready.get(); },
                .local = [this] { return static_cast<bool>(localSend); },
                .opening = [this] { return opening_.isSwitching(); },
                .selected =
                    [this] { return selectedChat(); },
                .send = [this](const ChatPacket& packet) { return sendPacket(packet); },
                .newChat = [this] { return opening_.newChat(); },
                .append =
                    [this](const ChatLine& line, const Uuid& roomID) {
                      appendLine({line}, roomID, project.get(), thread.get(), std::nullopt,
                                 std::nullopt);
                    },
                .clearDraft = [this] { window_.saveDraft("", true); },
                .show = [this](const CachedChatRoom& shown) { window_.publish(shown); },
                .hostID = [this] { return currentHostID(); }}),
      window_(loop, registry_,
              {.lines = lines,
               .hasOlderHistory = hasOlderHistory,
               .draft = draft,
               .scrollID = scrollID,
               .roomEntryToken = roomEntryToken,
               .toast = toast},
              {.ready = [this] { return ready.get(); },
               .selected = [this] { return room.get(); },
               .selectedRoom = [this]() -> CachedChatRoom& { return loadedSelectedRoom(); },
               .refresh = [this](const Uuid& id) { sync_.syncRoomIfNeeded(id, false); },
               .requestOlder =
                   [this](const CachedChatRoom& shown) {
                     pages_.request(shown, *shown.project, *shown.thread, shown.historyCursor);
                   },
               .leaving = [this](const CachedChatRoom& shown) { pages_.leaveWindow(shown.thread); },
               .cleared =
                   [this](const CachedChatRoom& shown) {
                     if (shown.thread) pages_.dropRequest(*shown.thread);
                   }}),
      turnRooms_(loop, registry_, window_,
                 {.roomSettings = roomSettings,
                  .runningThreadIDs = runningThreadIDs,
                  .project = project,
                  .thread = thread,
                  .room = room,
                  .lines = lines,
                  .initialSyncProgress = initialSyncProgress},
                 {.resolveRoom = [this](const ChatPacket& packet) { return resolveRoomID(packet); },
                  .projectName =
                      [this](const std::optional<std::string>& projectID) {
                        return projectName(projectID);
                      },
                  .roomThread = [this](const Uuid& id) { return roomThreadID(id); },
                  .tellsEndedTurns =
                      [this] {
                        return background_.isInBackground() && static_cast<bool>(onBackgroundCodexEvent);
                      },
                  .turnEnded =
                      [this](const std::string& title, const std::string& message) {
                        onBackgroundCodexEvent(title, message);
                      }}),
      threadEdits_(registry_,
                   {.ready = [this] { return ready.get(); },
                    .send = [this](const ChatPacket& packet) { return sendPacket(packet); },
                    .selected = [this] { return room.get(); },
                    .enter = [this](const CachedChatRoom& next) { enterRoom(next, true); },
                    .clearSelection = [this] { clearSelection(); },
                    .renamed =
                        [this](const std::string& threadID, const std::string& title) {
                          catalog_.renameThread(threadID, title);
                        },
                    .forget =
                        [this](const std::string& threadID) {
                          pages_.forget(threadID);
                          catalog_.forgetThread(threadID);
                        }}) {}

ProjectChatClient::~ProjectChatClient() {
  // Nothing below may reach the views or the client's own handlers, which
  // find the client gone already.
  onChange = nullptr;
  // The connection closes its channel and stops its transport as it goes.
  localRefresh_.stop();
  calls_.stopDialTimeout();
}

// --- Losing the channel --------------------------------------------------------

void ProjectChatClient::clearSyncStateIfDisconnected() {
  if (ready.get()) return;
  if (initialSyncProgress->has_value()) sync_.reset(kConnectionLost);
  receivedFullCatalog.set(false);
  sync_.forgetCatalogRequest();
  // An active turn of the room settings marks its row as running as well.
  const bool activeTurnDropped = std::ranges::any_of(
      roomSettings.get(), [](const auto& entry) { return ChatTurns::hasActiveTurn(entry.second); });
  models_.failRequest();
  resetSessionState();
  if (!runningThreadIDs->empty() || activeTurnDropped) {
    runningThreadIDs.set({});
    registry_.regroup();
  }
}

void ProjectChatClient::resetSessionState() {
  supportsWorkspaceTools.set(false);
  supportsLiveStream.set(false);
  roomSettings.set({});
  turns_.reset();
  approvals_.reset();
  archivedThreads.set({});
  isLoadingArchivedThreads.set(false);
  lists_.reset();
  gitUpdates.set({});
  models_.resetSession();
  assembler_ = ChatPacketAssembler();
  git_.failAll();
}

void ProjectChatClient::clearSelection() {
  room.set(std::nullopt);
  project.set(std::nullopt);
  thread.set(std::nullopt);
  scrollID.set(std::nullopt);
  lines.set({});
  draft.set("");
}

}  // namespace hx
