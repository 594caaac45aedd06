// While devices follow the workspace, Codex threads started, renamed, moved
// or finished outside the host (the desktop app, the command-line tool,
// other clients) become notices. With the broker connected to the shared
// app-server with catalog monitoring on, the broker reports such changes
// itself and the monitor only compares its full catalog every 30 s;
// otherwise the monitor reads Codex's state files every 2 s, and watches of
// the writer locks and the Codex home bring a read forward shortly after a
// change.

#include <utility>
#include <variant>

#include "host/chat/project_chat_host.h"
#include "host/codex/rpc/off_loop.h"

namespace hx::chat {

namespace {

const Logger monitorLog("project-chat");

// Entries appearing, going or renamed, and the folder itself going. Writes
// into files are left out on purpose: Codex writes its files all the time
// and every write would restart the quiet time.
constexpr FileChange folderChanges = FileChange::created | FileChange::deleted |
                                     FileChange::movedFrom | FileChange::movedTo |
                                     FileChange::deletedSelf | FileChange::movedSelf;

using Snapshot = std::optional<std::map<std::string, CatalogThreadSnapshotEntry>>;

std::vector<std::string> idsOf(const std::vector<ChatChoice>& projects) {
  std::vector<std::string> ids;
  ids.reserve(projects.size());
  for (const ChatChoice& project : projects) ids.push_back(project.id);
  return ids;
}

// A watch of the folder whose events run `onChange` on the loop; an inactive
// watch when the folder cannot be watched (not there yet, say).
FileWatch watchFolder(EventLoop& loop, const std::filesystem::path& folder,
                      std::function<void()> onChange) {
  try {
    return FileWatch::start(
        loop, folder, folderChanges,
        [onChange = std::move(onChange)](const std::vector<FileWatchEvent>&) { onChange(); });
  } catch (const std::exception& e) {
    monitorLog.debug("not watching " + folder.string() + ": " + e.what());
    return FileWatch();
  }
}

// Sleeps out the quiet time, then runs the step unless the host is gone or
// no device follows the workspace any more.
Task<void> afterQuietTime(std::weak_ptr<ProjectChatHost> host, EventLoop& loop, milliseconds delay,
                          Task<void> (*step)(std::weak_ptr<ProjectChatHost>)) {
  co_await sleepFor(loop, delay);
  {
    const auto self = host.lock();
    if (!self || self->workspaceDevices().empty()) co_return;
  }
  co_await step(host);
}

}  // namespace

void ProjectChatHost::startCodexStateMonitors() {
  loop_.checkCurrent();
  const std::weak_ptr<ProjectChatHost> weak = weak_from_this();
  if (!lockDirWatch_.active()) {
    lockDirWatch_ = watchFolder(loop_, codexHome_ / "thread-writer-locks", [weak] {
      const auto self = weak.lock();
      if (self && !self->broker_->isMonitoringSharedCatalog()) self->scheduleRunningCheck();
    });
  }
  if (!catalogDirWatch_.active()) {
    catalogDirWatch_ = watchFolder(loop_, codexHome_, [weak] {
      const auto self = weak.lock();
      if (self && !self->broker_->isMonitoringSharedCatalog()) self->scheduleCatalogPoll();
    });
  }
  if (!runningStateMonitor_) {
    runningStateMonitor_ =
        spawn(loop_, runningStateMonitorLoop(weak, loop_), "chat codex state monitor");
  }
}

void ProjectChatHost::scheduleRunningCheck() {
  if (runningCheckDebounce_) runningCheckDebounce_->cancel();
  runningCheckDebounce_ =
      spawn(loop_, afterQuietTime(weak_from_this(), loop_, runningCheckDelay, &checkRunningThreads),
            "chat running check");
}

void ProjectChatHost::scheduleCatalogPoll() {
  if (catalogPollDebounce_) catalogPollDebounce_->cancel();
  catalogPollDebounce_ =
      spawn(loop_, afterQuietTime(weak_from_this(), loop_, catalogPollDelay, &pollCatalog),
            "chat catalog poll");
}

Task<void> ProjectChatHost::checkRunningThreads(std::weak_ptr<ProjectChatHost> host) {
  std::set<std::string> known;
  std::filesystem::path home;
  {
    const auto self = host.lock();
    if (!self) co_return;
    known = self->broker_->runningThreadIDs();
    home = self->codexHome_;
  }
  // The state files add the threads another process runs: a held writer
  // lock with a turn in progress.
  Task<std::set<std::string>> reading = offLoop([home, known]() -> std::set<std::string> {
    try {
      return StudioCodexCatalog(home).runningThreadIDs(known);
    } catch (const std::exception& e) {
      monitorLog.warning("running Codex threads could not be read from " + home.string() + ": " +
                         e.what());
      return known;
    }
  });
  const std::set<std::string> running = co_await std::move(reading);
  const auto self = host.lock();
  if (self && !self->workspaceDevices_.empty()) self->publishRunningThreads(running);
}

Task<void> ProjectChatHost::pollCatalog(std::weak_ptr<ProjectChatHost> host) {
  std::filesystem::path home;
  bool live = false;
  {
    const auto self = host.lock();
    if (!self) co_return;
    live = self->broker_->isMonitoringSharedCatalog();
    home = self->codexHome_;
  }
  if (live) {
    co_await refreshFromBroker(host);
    co_return;
  }
  Task<Snapshot> reading = offLoop([home]() -> Snapshot {
    try {
      return StudioCodexCatalog(home).threadSnapshotEntries();
    } catch (const std::exception& e) {
      monitorLog.warning("Codex threads could not be read from " + home.string() + ": " + e.what());
      return std::nullopt;
    }
  });
  const Snapshot snapshot = co_await std::move(reading);
  const auto self = host.lock();
  if (!self || self->workspaceDevices_.empty()) co_return;
  // A failed read keeps the catalog: an empty one would make every project
  // request fail until the next good read.
  self->reloadCatalogFromCodexState();
  self->publishCatalogDiff(snapshot, idsOf(self->orderedProjects_));
}

Task<void> ProjectChatHost::refreshFromBroker(std::weak_ptr<ProjectChatHost> host) {
  const std::shared_ptr<ProjectChatBroker> broker = brokerOf(host);
  if (!broker) co_return;
  Task<std::vector<StudioCatalogProject>> listing = broker->listProjects();
  const std::vector<StudioCatalogProject> projects = co_await std::move(listing);
  {
    const auto self = host.lock();
    if (!self) co_return;
    self->rebuildCatalog(projects);
    if (self->workspaceDevices_.empty()) co_return;
  }
  std::vector<ProjectChatBroker::CatalogProjectInput> noProjects;
  Task<ProjectChatBroker::CatalogResult> loading = broker->loadCatalog(std::move(noProjects), true);
  ProjectChatBroker::CatalogResult result = co_await std::move(loading);
  const auto self = host.lock();
  if (!self || self->workspaceDevices_.empty()) co_return;
  auto* load = std::get_if<ProjectChatBroker::CatalogLoad>(&result);
  if (!load) {
    // The thread list stays uncompared this time; running threads still
    // come from the state files.
    co_await checkRunningThreads(host);
    co_return;
  }
  self->publishRunningThreads(load->runningThreadIDs);
  self->publishCatalogDiff(load->index, idsOf(self->orderedProjects_));
}

Task<void> ProjectChatHost::runningStateMonitorLoop(std::weak_ptr<ProjectChatHost> host,
                                                    EventLoop& loop) {
  while (true) {
    bool live = false;
    {
      const auto self = host.lock();
      if (!self || self->workspaceDevices_.empty()) co_return;
      live = self->broker_->isMonitoringSharedCatalog();
    }
    if (live) {
      co_await refreshFromBroker(host);
    } else {
      co_await checkRunningThreads(host);
      co_await pollCatalog(host);
    }
    {
      const auto self = host.lock();
      if (!self) co_return;
      live = self->broker_->isMonitoringSharedCatalog();
    }
    co_await sleepFor(loop, live ? Seconds(monitorIntervalLive) : Seconds(monitorInterval));
  }
}

}  // namespace hx::chat
