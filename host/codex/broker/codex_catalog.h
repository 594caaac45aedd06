#pragma once

// The chat catalog as Codex knows it: the projects ("project/list" beside
// the state files), the visible threads of "thread/list" sorted into the
// caller's projects, one project's newest threads, the archived threads and
// bringing one back. Where the server cannot answer, the Codex state files
// do.
//
// Owns only what it learned of the server: whether it offers "project/list"
// and "thread/list", until the connection changes. The connection, the
// running threads and the catalog's change come through `Link`. Confined to
// the broker's loop; its tasks hold it weakly.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host/codex/rpc/codex_rpc_transport.h"
#include "host/codex/state/studio_codex_catalog.h"
#include "platform/runtime/task.h"

namespace hx {

class CodexCatalog : public std::enable_shared_from_this<CodexCatalog> {
 public:
  // One thread as Codex's thread lists describe it.
  struct RPCThreadRecord {
    std::string id;
    std::string title;
    std::string preview;
    std::int64_t updatedAtMs = 0;
    std::string cwd;
    std::optional<std::string> projectID;
    bool isRunning = false;
    std::vector<std::string> activeFlags;
    friend bool operator==(const RPCThreadRecord&, const RPCThreadRecord&) = default;
  };

  // One project of the caller's catalog: its own id and the Codex project.
  using CatalogProjectInput = std::pair<std::string, StudioCatalogProject>;
  // The chat catalog: the projects in the caller's order with their threads,
  // every running thread, and (when asked) every visible thread by id, which
  // the caller compares to notice renames, deletions and updates.
  struct CatalogLoad {
    std::vector<CatalogProjectNode> nodes;
    std::set<std::string> runningThreadIDs;
    std::optional<std::map<std::string, CatalogThreadSnapshotEntry>> index;
  };
  // The catalog, or why the Codex state files could not be read.
  using CatalogResult = std::variant<CatalogLoad, std::exception_ptr>;

  // "thread/list" pages hold 1 to this many threads; a listing reads at most
  // kListPageLimit pages.
  static constexpr std::int64_t kThreadListPageSize = 200;
  static constexpr std::int64_t kProjectListPageSize = 100;
  static constexpr int kListPageLimit = 10;
  // Threads the catalog calls ask for.
  static constexpr std::int64_t kCatalogThreadLimit = 2000;

  struct Link {
    // The live transport (see HostCodexBroker::ensureConnection).
    std::function<Task<std::shared_ptr<CodexRPCTransport>>()> ensureConnection;
    // Threads the broker runs a turn of.
    std::function<std::set<std::string>()> runningThreadIDs;
    // A thread came back from the archive.
    std::function<void()> catalogChanged;
  };

  static std::shared_ptr<CodexCatalog> create(EventLoop& loop, Link link);
  CodexCatalog(const CodexCatalog&) = delete;
  CodexCatalog& operator=(const CodexCatalog&) = delete;

  // Codex's projects: the state files' list, with the projects of
  // "project/list" first when the server offers it. Never fails: any
  // problem on the server's side leaves the state files' list.
  Task<std::vector<StudioCatalogProject>> listProjects();
  // Whether the server offers "project/list", asked once per connection.
  Task<bool> probeProjectListSupport(std::shared_ptr<CodexRPCTransport> transport);
  // At most `limit` visible threads of "thread/list", in server order.
  // Throws what the connection or a page threw; StudioCLIError -32601
  // "thread/list unsupported" once the server turned the method down.
  Task<std::vector<RPCThreadRecord>> listThreads(bool archived, std::int64_t limit = kCatalogThreadLimit);
  // The catalog of `projects`; from the Codex state files when the server
  // cannot list threads.
  Task<CatalogResult> loadCatalog(std::vector<CatalogProjectInput> projects, bool includeIndex);
  // The newest threads of one project (at least one is asked for); empty
  // when neither the server nor the state files can say.
  Task<std::vector<StudioCatalogThread>> loadProjectThreads(StudioCatalogProject project, std::int64_t limit = 20);
  // The newest archived threads (at least one is asked for); never fails.
  Task<std::vector<ArchivedThreadSummary>> loadArchivedThreads(std::int64_t limit = 50);
  // Brings an archived thread back and reports catalogChanged; an empty id
  // does nothing. Throws the connection's or the server's error.
  Task<void> unarchiveThread(std::string threadID);

  std::optional<bool> supportsProjectListRPC() const { return supportsProjectListRPC_; }
  std::optional<bool> supportsThreadListRPC() const { return supportsThreadListRPC_; }
  // Another connection (or none): the server is asked again.
  void forgetServerSupport() {
    supportsProjectListRPC_.reset();
    supportsThreadListRPC_.reset();
  }

  // One "thread/list" entry as a visible thread; none for an entry the
  // catalog leaves out. `running`: threads the broker runs a turn of.
  static std::optional<RPCThreadRecord> threadRecord(const Json& entry, const std::set<std::string>& running);
  // Newest first; equal times: the greater id first.
  static bool isBeforeInThreadOrder(std::int64_t aUpdatedAtMs, const std::string& aID, std::int64_t bUpdatedAtMs,
                                    const std::string& bID);
  static void sortInThreadOrder(std::vector<RPCThreadRecord>& records);
  // The catalog project a thread belongs to. `catalogIDs` maps every id of a
  // project to its catalog id, `folders` a standardized folder to one.
  static std::optional<std::string> resolveProjectID(const RPCThreadRecord& record,
                                                     const DesktopProjectAssignments& assignments,
                                                     const std::map<std::string, std::string>& catalogIDs,
                                                     const std::map<std::string, std::string>& folders);

 private:
  CodexCatalog(EventLoop& loop, Link link) : loop_(loop), link_(std::move(link)) {}

  EventLoop& loop_;
  Link link_;
  std::optional<bool> supportsProjectListRPC_;
  std::optional<bool> supportsThreadListRPC_;
};

}  // namespace hx
