#include "remote/chatrooms/chat_room_registry.h"

#include <algorithm>
#include <utility>

#include "platform/runtime/log.h"
#include "remote/chatrooms/chat_room_order.h"
#include "remote/chatrooms/chat_room_rules.h"

namespace hx {

namespace {

const Logger registryLog("chat");
constexpr const char* kUnnamedProject = "Project";

}  // namespace

ChatRoomRegistry::ChatRoomRegistry(EventLoop& loop, ChatHistoryStore store, Link link)
    : loop_(loop), store_(std::move(store)), link_(std::move(link)) {}

ChatRoomRegistry::~ChatRoomRegistry() { cancelPendingSave(); }

// --- The computer ------------------------------------------------------------------------

void ChatRoomRegistry::unbind() {
  hostID_.reset();
  index_ = CachedChatHost{};
  held_.clear();
  saves_.clear();
}

void ChatRoomRegistry::load(const std::string& hostID) {
  held_.clear();
  saves_.clear();
  waitingAcks_.clear();
  CachedChatHost host;
  try {
    host = store_.loadHost(hostID).value_or(CachedChatHost{});
  } catch (const std::exception& e) {
    registryLog.warning("host index of computer " + hostID + " unreadable: " + e.what());
  }
  index_ = std::move(host);
  ChatRoomOrder::sortRoomsByRecency(index_.rooms);
}

Uuid ChatRoomRegistry::stableRoomID(const std::string& project, const std::string& thread) const {
  return ChatRooms::stableRoomID(hostID_, project, thread);
}

// --- Rooms in memory ---------------------------------------------------------------------

CachedChatRoom* ChatRoomRegistry::held(const Uuid& id) {
  if (const auto loaded = held_.find(id); loaded != held_.end()) return &loaded->second;
  const auto summary = std::ranges::find(index_.rooms, id, &CachedRoomSummary::id);
  const bool summarised = summary != index_.rooms.end();
  if (hostID_) {
    std::optional<CachedChatRoom> stored;
    try {
      stored = store_.loadRoom(id, *hostID_);
    } catch (const std::exception& e) {
      registryLog.warning("room " + id.toString() + " unreadable: " + e.what());
    }
    if (stored) {
      // The store keeps lines by date; a turn's lines go by role and place
      // (a trace may be dated before the user line that started it).
      ChatRoomOrder::sortLinesStably(stored->lines, false, {});
      saves_.read(*stored);
      if (summarised) {
        if (!summary->title.empty()) stored->title = summary->title;
        stored->project = summary->project;
      }
      return &held_.insert_or_assign(id, std::move(*stored)).first->second;
    }
  }
  if (!summarised) return nullptr;
  CachedChatRoom made{.id = id,
                      .project = summary->project,
                      .title = summary->title,
                      .thread = summary->thread,
                      .updatedAt = summary->updatedAt,
                      .remoteUpdatedAtMs = summary->remoteUpdatedAtMs};
  return &held_.insert_or_assign(id, std::move(made)).first->second;
}

std::optional<CachedChatRoom> ChatRoomRegistry::room(const Uuid& id) {
  if (const CachedChatRoom* found = held(id)) return *found;
  return std::nullopt;
}

const CachedChatRoom* ChatRoomRegistry::inMemory(const Uuid& id) const {
  const auto found = held_.find(id);
  return found == held_.end() ? nullptr : &found->second;
}

CachedChatRoom& ChatRoomRegistry::hold(CachedChatRoom room) {
  const Uuid id = room.id;
  return held_.insert_or_assign(id, std::move(room)).first->second;
}

void ChatRoomRegistry::releaseIfSaved(const Uuid& id) {
  if (dirty_ == id || saves_.hasUnsaved(id)) return;
  held_.erase(id);
  saves_.forget(id);
}

void ChatRoomRegistry::holdTrimmed(const CachedChatRoom& room) {
  saves_.trimmed(room.id, room.lines);
  held_.insert_or_assign(room.id, room);
}

bool ChatRoomRegistry::storeHoldsLine(const Uuid& line, const Uuid& room) const {
  if (!hostID_) return false;
  try {
    return store_.containsLine(line, room, *hostID_);
  } catch (const std::exception& e) {
    // Kept: a line shown twice is better than a line lost.
    registryLog.warning("room " + room.toString() + " not searched: " + e.what());
    return false;
  }
}

// --- Changing rooms ----------------------------------------------------------------------

void ChatRoomRegistry::upsertSummary(const CachedChatRoom& changed, bool resort) {
  CachedRoomSummary summary = ChatRooms::summaryPreview(changed);
  if (hostID_) {
    previews_.insert_or_assign(*hostID_, summary);
    previewsRead_.insert(*hostID_);
  }
  const auto existing = std::ranges::find(index_.rooms, changed.id, &CachedRoomSummary::id);
  if (summary.thread && !summary.thread->empty() &&
      (existing == index_.rooms.end() || existing->thread != summary.thread) && link_.threadNamed) {
    link_.threadNamed(*summary.thread);
  }
  if (existing == index_.rooms.end()) {
    index_.rooms.push_back(std::move(summary));
  } else {
    if (existing->remoteUpdatedAtMs) {
      summary.remoteUpdatedAtMs =
          std::max(summary.remoteUpdatedAtMs.value_or(0), *existing->remoteUpdatedAtMs);
    }
    summary.updatedAt = std::max(summary.updatedAt, existing->updatedAt);
    *existing = std::move(summary);
  }
  if (!resort) return;
  ChatRoomOrder::sortRoomsByRecency(index_.rooms);
  publish();
}

void ChatRoomRegistry::mutate(const CachedChatRoom& changed, bool prependingOlder, bool quiet) {
  std::optional<CachedChatRoom> previous;
  if (const auto found = held_.find(changed.id); found != held_.end()) previous = found->second;
  held_.insert_or_assign(changed.id, changed);
  upsertSummary(changed, !quiet);
  persistNow(changed, previous, prependingOlder);
  if (!quiet) saveIndex();
}

void ChatRoomRegistry::storeHeld(const CachedChatRoom& changed, bool prependingOlder, bool quiet) {
  upsertSummary(changed, !quiet);
  // Memory holds only the changed room: the saves' record of what the store
  // holds is the baseline.
  persistNow(changed, std::nullopt, prependingOlder);
  if (!quiet) saveIndex();
}

void ChatRoomRegistry::retitle(const Uuid& id, const std::string& project,
                               const std::string& title) {
  if (const auto loaded = held_.find(id); loaded != held_.end()) {
    loaded->second.project = project;
    if (!title.empty()) loaded->second.title = title;
    return;
  }
  if (title.empty() || !hostID_) return;
  try {
    if (auto stored = store_.loadRoom(id, *hostID_); stored && stored->title != title) {
      // Its lines as read are the baseline: only the record changes.
      const CachedChatRoom baseline = *stored;
      stored->title = title;
      stored->project = project;
      store_.saveRoom(*stored, *hostID_, baseline, false);
    }
  } catch (const std::exception& e) {
    registryLog.warning("room " + id.toString() + " not retitled: " + e.what());
  }
}

void ChatRoomRegistry::remove(const Uuid& id) {
  // The room is not written again.
  if (dirty_ == id) cancelPendingSave();
  index_.pinnedRoomIDs.erase(id);
  held_.erase(id);
  saves_.forget(id);
  // Its lines are gone on purpose: the computer need not send them again.
  sendSavedAcks(id);
  std::erase_if(index_.rooms, [&](const CachedRoomSummary& s) { return s.id == id; });
  if (!hostID_) return;
  try {
    store_.deleteRooms(id, *hostID_);
  } catch (const std::exception& e) {
    registryLog.warning("room " + id.toString() + " not removed: " + e.what());
  }
}

bool ChatRoomRegistry::eraseStoredLines(const Uuid& id) {
  if (!hostID_) return true;
  try {
    store_.deleteRooms(id, *hostID_);
  } catch (const std::exception& e) {
    registryLog.error("room " + id.toString() + " not cleared: " + e.what());
    return false;
  }
  saves_.forget(id);
  sendSavedAcks(id);
  return true;
}

// --- Saving ------------------------------------------------------------------------------

void ChatRoomRegistry::cancelPendingSave() {
  if (pendingSave_) pendingSave_->cancel();
  pendingSave_.reset();
  dirty_.reset();
}

void ChatRoomRegistry::schedulePersist(const Uuid& id) {
  if (dirty_ && *dirty_ != id) flush();
  if (pendingSave_) pendingSave_->cancel();
  dirty_ = id;
  pendingSave_ = spawn(loop_, debouncedSave(self_), "chat room save");
}

Task<void> ChatRoomRegistry::debouncedSave(std::weak_ptr<ChatRoomRegistry*> weak) {
  co_await sleepFor(co_await currentLoop(), kPersistDelay);
  const auto self = weak.lock();
  if (!self) co_return;
  ChatRoomRegistry& registry = **self;
  // This task is ending: flush must not cancel it.
  registry.pendingSave_.reset();
  registry.flush();
}

void ChatRoomRegistry::flush() {
  if (pendingSave_) pendingSave_->cancel();
  pendingSave_.reset();
  if (!dirty_) return;
  const Uuid dirty = *std::exchange(dirty_, std::nullopt);
  const auto loaded = held_.find(dirty);
  if (loaded == held_.end()) return;
  // No baseline of the caller's: the saves know what the store holds, and
  // without that every line is written (a debounced change may be a line's).
  persistNow(CachedChatRoom(loaded->second), std::nullopt, false);
  saveIndex();
}

void ChatRoomRegistry::persistNow(const CachedChatRoom& saved,
                                  const std::optional<CachedChatRoom>& baseline,
                                  bool prependingOlder) {
  // This write replaces a pending one.
  if (dirty_ == saved.id) cancelPendingSave();
  if (!hostID_) return;
  if (!saves_.write(saved, *hostID_, baseline, prependingOlder, loop_.wallNow())) {
    if (link_.saveFailed) link_.saveFailed();
    return;
  }
  // Every write is of the room as memory holds it, which has the lines of
  // every packet merged so far.
  sendSavedAcks(saved.id);
}

void ChatRoomRegistry::saveIndex() {
  if (!hostID_) return;
  try {
    store_.saveHost(index_, *hostID_);
  } catch (const std::exception& e) {
    // The index's content stays out of the log: it holds the chats' titles.
    registryLog.warning("host index not saved in " +
                        (store_.directory() / ChatHistoryStore::hostFolderName(*hostID_)).string() +
                        ": " + e.what());
  }
}

void ChatRoomRegistry::acknowledgeWhenSaved(const Uuid& room, const Uuid& request) {
  // Without a computer's cache nothing is ever written: waiting would only
  // have the lines sent again.
  if (hostID_ && (dirty_ == room || saves_.hasUnsaved(room))) {
    waitingAcks_[room].push_back(request);
    return;
  }
  if (link_.acknowledge) link_.acknowledge(request);
}

void ChatRoomRegistry::sendSavedAcks(const Uuid& room) {
  const auto waiting = waitingAcks_.find(room);
  if (waiting == waitingAcks_.end()) return;
  const std::vector<Uuid> requests = std::move(waiting->second);
  waitingAcks_.erase(waiting);
  if (!link_.acknowledge) return;
  for (const Uuid& request : requests) link_.acknowledge(request);
}

void ChatRoomRegistry::publish() {
  std::vector<ChatChoice> choices;
  choices.reserve(index_.rooms.size());
  for (const CachedRoomSummary& summary : index_.rooms) {
    choices.push_back({.id = summary.id.toString(), .name = summary.title});
  }
  if (link_.publishRooms) link_.publishRooms(std::move(choices));
  regroup();
}

// --- The side bar ------------------------------------------------------------------------

SessionRowItem ChatRoomRegistry::sessionRow(const CachedRoomSummary& summary,
                                            const std::string& projectID) const {
  SessionRowItem row{.roomID = summary.id,
                     .projectID = projectID,
                     .threadID = summary.thread,
                     .title = summary.title,
                     .updatedAt = summary.updatedAt};
  std::optional<std::string> source;
  // A blank draft does not hide the last message.
  if (ChatRooms::titleSnippet(summary.draftPreview)) {
    row.isDraft = true;
    source = summary.draftPreview;
  } else {
    source = summary.lastText;
    row.isOutgoing = summary.lastRole == "user";
  }
  if (source) {
    std::ranges::replace(*source, '\n', ' ');
    row.previewText = std::move(source);
  }
  if (row.isOutgoing) row.delivery = summary.lastDelivery.value_or(ChatDeliveryState::delivered);
  row.isPinned = index_.pinnedRoomIDs.contains(summary.id);
  if (link_.runningState) link_.runningState(row);
  return row;
}

void ChatRoomRegistry::regroup() {
  static const std::vector<ChatChoice> none;
  const std::vector<ChatChoice>& projects = link_.projects ? link_.projects() : none;
  std::map<std::string, std::string> names;
  for (const ChatChoice& choice : projects) names[choice.id] = choice.name;
  for (const CatalogProjectNode& node : index_.catalogNodes) names[node.projectID] = node.name;

  std::set<std::string> visible;
  if (index_.hasCompletedInitialSync) {
    visible = index_.syncedProjectIDs;
  } else {
    for (const CachedRoomSummary& summary : index_.rooms) {
      if (summary.project) visible.insert(*summary.project);
    }
  }

  std::vector<std::string> order;
  std::set<std::string> listed;
  for (const ChatChoice& choice : projects) {
    if (!visible.contains(choice.id)) continue;
    order.push_back(choice.id);
    listed.insert(choice.id);
  }
  // A std::set is already in byte order.
  for (const std::string& id : visible) {
    if (!listed.contains(id)) order.push_back(id);
  }
  std::stable_partition(order.begin(), order.end(), [&](const std::string& id) {
    return index_.pinnedProjectIDs.contains(id);
  });

  std::vector<ProjectSessionGroup> groups;
  groups.reserve(order.size());
  for (const std::string& id : order) {
    ProjectSessionGroup group{.projectID = id};
    const auto name = names.find(id);
    group.projectName = name == names.end() ? kUnnamedProject : name->second;
    group.isCollapsed = index_.allProjectsCollapsed || index_.collapsedProjectIDs.contains(id);
    std::vector<const CachedRoomSummary*> members;
    for (const CachedRoomSummary& summary : index_.rooms) {
      if (summary.project != id) continue;
      if (summary.thread && index_.excludedThreadIDs.contains(*summary.thread)) continue;
      members.push_back(&summary);
    }
    std::ranges::stable_sort(members, [&](const CachedRoomSummary* a, const CachedRoomSummary* b) {
      return ChatRoomOrder::roomSummaryPrecedes(*a, *b, index_.pinnedRoomIDs);
    });
    for (const CachedRoomSummary* summary : members) {
      group.sessions.push_back(sessionRow(*summary, id));
    }
    group.isPinned = index_.pinnedProjectIDs.contains(id);
    groups.push_back(std::move(group));
  }
  if (link_.publishGroups) link_.publishGroups(std::move(groups));
}

std::set<std::string> ChatRoomRegistry::publishedProjectIDs() const {
  std::set<std::string> ids;
  if (!link_.shownGroups) return ids;
  for (const ProjectSessionGroup& group : link_.shownGroups()) ids.insert(group.projectID);
  return ids;
}

bool ChatRoomRegistry::areAllProjectsCollapsed() const {
  if (index_.allProjectsCollapsed || !link_.shownGroups || link_.shownGroups().empty()) {
    return index_.allProjectsCollapsed;
  }
  return std::ranges::all_of(link_.shownGroups(), [&](const ProjectSessionGroup& group) {
    return index_.collapsedProjectIDs.contains(group.projectID);
  });
}

void ChatRoomRegistry::saveIndexAndRegroup() {
  saveIndex();
  regroup();
}

void ChatRoomRegistry::togglePinnedProject(const std::string& projectID) {
  if (!index_.pinnedProjectIDs.erase(projectID)) index_.pinnedProjectIDs.insert(projectID);
  saveIndexAndRegroup();
}

void ChatRoomRegistry::togglePinnedRoom(const Uuid& roomID) {
  if (!index_.pinnedRoomIDs.erase(roomID)) index_.pinnedRoomIDs.insert(roomID);
  saveIndexAndRegroup();
}

void ChatRoomRegistry::toggleProjectCollapsed(const std::string& projectID) {
  if (index_.allProjectsCollapsed) {
    // Everything stays collapsed but this one opens.
    index_.allProjectsCollapsed = false;
    index_.collapsedProjectIDs = publishedProjectIDs();
    index_.collapsedProjectIDs.erase(projectID);
  } else if (!index_.collapsedProjectIDs.erase(projectID)) {
    index_.collapsedProjectIDs.insert(projectID);
  }
  saveIndexAndRegroup();
}

void ChatRoomRegistry::toggleAllProjectsCollapsed() {
  if (areAllProjectsCollapsed()) {
    index_.allProjectsCollapsed = false;
    index_.collapsedProjectIDs.clear();
  } else {
    index_.allProjectsCollapsed = true;
    index_.collapsedProjectIDs = publishedProjectIDs();
  }
  saveIndexAndRegroup();
}

// --- Computers ---------------------------------------------------------------------------

std::optional<HostChatPreview> ChatRoomRegistry::chatPreview(const std::string& hostID) {
  std::optional<CachedRoomSummary> summary;
  if (hostID_ == hostID) {
    const std::optional<Uuid> selected = link_.selected ? link_.selected() : std::nullopt;
    const auto shown = selected ? held_.find(*selected) : held_.end();
    if (shown != held_.end()) {
      summary = ChatRooms::summaryPreview(shown->second);
    } else if (!index_.rooms.empty()) {
      summary = index_.rooms.front();
    }
    return ChatRooms::hostChatPreview(summary);
  }
  if (previewsRead_.insert(hostID).second) {
    // Read once: a missing or unreadable index is not read again.
    try {
      if (auto host = store_.loadHost(hostID); host && !host->rooms.empty()) {
        ChatRoomOrder::sortRoomsByRecency(host->rooms);
        previews_.insert_or_assign(hostID, host->rooms.front());
      }
    } catch (const std::exception& e) {
      registryLog.warning("host index of computer " + hostID + " unreadable: " + e.what());
    }
  }
  if (const auto found = previews_.find(hostID); found != previews_.end()) summary = found->second;
  return ChatRooms::hostChatPreview(summary);
}

bool ChatRoomRegistry::forget(const std::string& hostID) {
  try {
    store_.clearHost(hostID);
  } catch (const std::exception& e) {
    // The cached state goes anyway; what stays on disk is unreachable.
    registryLog.warning("chats of computer " + hostID + " not removed: " + e.what());
  }
  previews_.erase(hostID);
  previewsRead_.erase(hostID);
  if (hostID_ != hostID) return false;
  // Nothing pending is written: the computer's files are gone.
  cancelPendingSave();
  index_ = CachedChatHost{};
  held_.clear();
  saves_.clear();
  waitingAcks_.clear();
  if (link_.publishRooms) link_.publishRooms({});
  if (link_.publishGroups) link_.publishGroups({});
  return true;
}

}  // namespace hx
