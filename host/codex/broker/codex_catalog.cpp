// The chat catalog from the app-server's thread list: which threads belong
// to which of the caller's projects, which run, and an index of them all;
// the threads of one project; the archived threads and bringing one back.
// When the server cannot list threads, the Codex state files answer
// instead, read off the loop from inputs that no one changes meanwhile.

#include <algorithm>
#include <limits>

#include "host/codex/broker/codex_catalog.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/log.h"
#include "platform/runtime/off_loop.h"

namespace hx {

std::shared_ptr<CodexCatalog> CodexCatalog::create(EventLoop& loop, Link link) {
  return std::shared_ptr<CodexCatalog>(new CodexCatalog(loop, std::move(link)));
}

namespace {

using ProjectIndex = std::map<std::string, std::string>;

// What loadProjectThreads' indexes map the project's ids and folder to.
constexpr const char* targetProjectMarker = "target";

const Logger& catalogLog() {
  static const Logger log("codex-broker");
  return log;
}

std::string projectFolderKey(const StudioCatalogProject& project) {
  return StudioCatalogProjects::standardizedDirectory(project.directory.string()).string();
}

// A legacy project id of the desktop app stands for its app-server id's
// project, unless the index knows the legacy id itself.
void widenByLegacyIDs(ProjectIndex& catalogIndex, const DesktopProjectAssignments& assignments) {
  for (const auto& [legacy, current] : assignments.appServerProjectIDByLegacyID) {
    const auto found = catalogIndex.find(current);
    if (found == catalogIndex.end() || catalogIndex.contains(legacy)) continue;
    const std::string project = found->second;
    catalogIndex.emplace(legacy, project);
  }
}

bool isBeforeInSessionOrder(const CatalogSessionSummary& a, const CatalogSessionSummary& b) {
  return CodexCatalog::isBeforeInThreadOrder(a.updatedAtMs, a.threadID, b.updatedAtMs,
                                                b.threadID);
}

CodexCatalog::CatalogLoad catalogFromRecords(
    const std::vector<CodexCatalog::CatalogProjectInput>& projects,
    const std::vector<CodexCatalog::RPCThreadRecord>& records,
    const DesktopProjectAssignments& assignments, std::set<std::string> running,
    bool includeIndex) {
  ProjectIndex folders;
  ProjectIndex catalogIndex;
  for (const auto& [projectID, project] : projects) {
    folders.emplace(projectFolderKey(project), projectID);
    for (const std::string& id : project.catalogIDs) {
      if (!id.empty()) catalogIndex[id] = projectID;
    }
  }
  widenByLegacyIDs(catalogIndex, assignments);

  CodexCatalog::CatalogLoad load;
  if (includeIndex) load.index.emplace();
  std::map<std::string, std::vector<CatalogSessionSummary>> sessions;
  for (const CodexCatalog::RPCThreadRecord& record : records) {
    if (record.isRunning) running.insert(record.id);
    const auto project =
        CodexCatalog::resolveProjectID(record, assignments, catalogIndex, folders);
    if (load.index) {
      std::string projectID = record.projectID.value_or("");
      if (!record.projectID) {
        // The desktop app's assignment as it stands, not mapped.
        const auto assigned = assignments.assignedProjectIDByThread.find(record.id);
        if (assigned != assignments.assignedProjectIDByThread.end()) projectID = assigned->second;
      }
      (*load.index)[record.id] = CatalogThreadSnapshotEntry{.title = record.title,
                                                            .updatedAtMs = record.updatedAtMs,
                                                            .cwd = record.cwd,
                                                            .projectID = projectID};
    }
    if (project) {
      sessions[*project].push_back(CatalogSessionSummary{.threadID = record.id,
                                                         .title = record.title,
                                                         .updatedAtMs = record.updatedAtMs,
                                                         .preview = record.preview,
                                                         .isRunning = record.isRunning});
    }
  }
  for (const auto& [projectID, project] : projects) {
    CatalogProjectNode node{.projectID = projectID, .name = project.name, .sessions = {}};
    if (const auto found = sessions.find(projectID); found != sessions.end()) {
      node.sessions = found->second;
      std::stable_sort(node.sessions.begin(), node.sessions.end(), isBeforeInSessionOrder);
    }
    load.nodes.push_back(std::move(node));
  }
  load.runningThreadIDs = std::move(running);
  return load;
}

// The catalog from the Codex state files; a project whose threads cannot be
// read fails the whole catalog.
CodexCatalog::CatalogResult catalogFromStateFiles(
    const std::filesystem::path& home,
    const std::vector<CodexCatalog::CatalogProjectInput>& projects,
    const std::set<std::string>& known, bool includeIndex) {
  try {
    const StudioCodexCatalog catalog(home);
    CodexCatalog::CatalogLoad load;
    load.runningThreadIDs = catalog.runningThreadIDs(known);
    for (const auto& [projectID, project] : projects) {
      load.nodes.push_back(CatalogProjectNode{
          .projectID = projectID,
          .name = project.name,
          .sessions = catalog.projectSessions(project, std::numeric_limits<std::int64_t>::max(),
                                              load.runningThreadIDs)});
    }
    // An unreadable index stays absent: an empty one would make every
    // thread look deleted.
    if (includeIndex) load.index = catalog.threadSnapshotEntries();
    return load;
  } catch (const std::exception&) {
    return std::current_exception();
  }
}

// The state-file reads below run off the loop on copies of their inputs.
// They are plain functions, not coroutines: a closure made inside a
// coroutine would live in its frame (see ARCHITECTURE.md on GCC 12).
Task<CodexCatalog::CatalogResult> readStateCatalog(
    const std::filesystem::path& home,
    const std::vector<CodexCatalog::CatalogProjectInput>& projects,
    const std::set<std::string>& running, bool includeIndex) {
  return offLoop([home, projects, running, includeIndex] {
    return catalogFromStateFiles(home, projects, running, includeIndex);
  });
}

Task<DesktopProjectAssignments> readProjectAssignments(const std::filesystem::path& home) {
  return offLoop([home] { return StudioCodexCatalog(home).desktopProjectAssignments(); });
}

// Empty when the state files cannot be read.
Task<std::vector<StudioCatalogThread>> readRecentThreads(const std::filesystem::path& home,
                                                         const StudioCatalogProject& project,
                                                         std::int64_t limit) {
  return offLoop([home, project, limit]() -> std::vector<StudioCatalogThread> {
    try {
      return StudioCodexCatalog(home).recentThreads(project, limit);
    } catch (const std::exception&) {
      return {};
    }
  });
}

Task<std::vector<ArchivedThreadSummary>> readArchivedThreads(const std::filesystem::path& home,
                                                             std::int64_t limit) {
  return offLoop([home, limit] { return StudioCodexCatalog(home).archivedThreads(limit); });
}

using ThreadRecords = std::vector<CodexCatalog::RPCThreadRecord>;

// The server's thread listing for a reader that falls back on the state
// files: nothing when it failed, with a line naming the reader.
Task<std::optional<ThreadRecords>> listingOrNothing(Task<ThreadRecords> listing,
                                                    std::string reader) {
  std::optional<ThreadRecords> records;
  try {
    records = co_await std::move(listing);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    catalogLog().debug(reader + " from the state files, thread/list failed: " + error.what());
  }
  co_return records;
}

}  // namespace

Task<CodexCatalog::CatalogResult> CodexCatalog::loadCatalog(
    std::vector<CatalogProjectInput> projects, bool includeIndex) {
  loop_.checkCurrent();
  const std::weak_ptr<CodexCatalog> weak = weak_from_this();
  const std::filesystem::path home = StudioCodexCatalog::defaultHome();
  const std::set<std::string> running = link_.runningThreadIDs();
  Task<std::optional<ThreadRecords>> listing =
      listingOrNothing(listThreads(false, kCatalogThreadLimit), "catalog");
  std::optional<ThreadRecords> records = co_await std::move(listing);
  if (!records) {
    co_return co_await readStateCatalog(home, projects, running, includeIndex);
  }
  const DesktopProjectAssignments assignments = co_await readProjectAssignments(home);
  if (!weak.lock()) throw Cancelled();
  co_return catalogFromRecords(projects, *records, assignments, running, includeIndex);
}

Task<std::vector<StudioCatalogThread>> CodexCatalog::loadProjectThreads(
    StudioCatalogProject project, std::int64_t limit) {
  loop_.checkCurrent();
  const std::weak_ptr<CodexCatalog> weak = weak_from_this();
  const std::filesystem::path home = StudioCodexCatalog::defaultHome();
  Task<std::optional<ThreadRecords>> listing =
      listingOrNothing(listThreads(false, kCatalogThreadLimit), "project threads");
  std::optional<ThreadRecords> records = co_await std::move(listing);
  if (!records) {
    co_return co_await readRecentThreads(home, project, limit);
  }
  const DesktopProjectAssignments assignments = co_await readProjectAssignments(home);
  if (!weak.lock()) throw Cancelled();

  ProjectIndex catalogIndex;
  for (const std::string& id : project.catalogIDs) {
    if (!id.empty()) catalogIndex[id] = targetProjectMarker;
  }
  widenByLegacyIDs(catalogIndex, assignments);
  const ProjectIndex folders{{projectFolderKey(project), targetProjectMarker}};
  std::vector<RPCThreadRecord> members;
  for (RPCThreadRecord& record : *records) {
    if (resolveProjectID(record, assignments, catalogIndex, folders) == targetProjectMarker) {
      members.push_back(std::move(record));
    }
  }
  sortInThreadOrder(members);
  members.resize(std::min<std::size_t>(members.size(),
                                       static_cast<std::size_t>(std::max<std::int64_t>(limit, 1))));
  std::vector<StudioCatalogThread> threads;
  for (const RPCThreadRecord& record : members) threads.push_back({record.id, record.title});
  co_return threads;
}

Task<std::vector<ArchivedThreadSummary>> CodexCatalog::loadArchivedThreads(std::int64_t limit) {
  loop_.checkCurrent();
  const std::filesystem::path home = StudioCodexCatalog::defaultHome();
  const std::int64_t count = std::max<std::int64_t>(limit, 1);
  Task<std::optional<ThreadRecords>> listing =
      listingOrNothing(listThreads(true, count), "archived threads");
  std::optional<ThreadRecords> records = co_await std::move(listing);
  if (!records) {
    // The caller's limit: the state reader keeps at least one itself.
    co_return co_await readArchivedThreads(home, limit);
  }
  sortInThreadOrder(*records);
  records->resize(std::min<std::size_t>(records->size(), static_cast<std::size_t>(count)));
  std::vector<ArchivedThreadSummary> summaries;
  for (const RPCThreadRecord& record : *records) {
    summaries.push_back(ArchivedThreadSummary{.threadID = record.id,
                                              .title = record.title,
                                              .preview = record.preview,
                                              .cwd = record.cwd,
                                              .projectName = std::nullopt,
                                              .updatedAtMs = record.updatedAtMs});
  }
  co_return summaries;
}

Task<void> CodexCatalog::unarchiveThread(std::string threadID) {
  loop_.checkCurrent();
  if (threadID.empty()) co_return;
  const std::weak_ptr<CodexCatalog> weak = weak_from_this();
  const std::shared_ptr<CodexRPCTransport> transport = co_await link_.ensureConnection();
  Json params = Json::object();
  params["threadId"] = threadID;
  co_await transport->call("thread/unarchive", RPCObject(std::move(params)));
  // The thread is not retained or subscribed here: it only shows again.
  if (const auto self = weak.lock()) self->link_.catalogChanged();
}

std::optional<std::string> CodexCatalog::resolveProjectID(const RPCThreadRecord& record,
                                                          const DesktopProjectAssignments& assignments,
                                                          const std::map<std::string, std::string>& catalogIDs,
                                                          const std::map<std::string, std::string>& folders) {
  const auto catalogID = [&](const std::string& id) -> std::optional<std::string> {
    const auto found = catalogIDs.find(id);
    if (found == catalogIDs.end()) return std::nullopt;
    return found->second;
  };
  if (record.projectID) {
    if (auto id = catalogID(*record.projectID)) return id;
  }
  if (const auto assigned = assignments.assignedProjectIDByThread.find(record.id);
      assigned != assignments.assignedProjectIDByThread.end()) {
    const std::string& projectID = assigned->second;
    const auto legacy = assignments.appServerProjectIDByLegacyID.find(projectID);
    const std::string& key = legacy != assignments.appServerProjectIDByLegacyID.end() ? legacy->second : projectID;
    if (auto id = catalogID(key)) return id;
    return catalogID(projectID);
  }
  if (assignments.projectlessThreadIDs.contains(record.id)) return std::nullopt;
  if (record.cwd.empty()) return std::nullopt;
  const auto found = folders.find(StudioCatalogProjects::standardizedDirectory(record.cwd).string());
  if (found == folders.end()) return std::nullopt;
  return found->second;
}

}  // namespace hx
