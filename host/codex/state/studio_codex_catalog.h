#pragma once

// A read-only view of what Codex keeps in its home folder: the numbered
// state and thread-history databases, the desktop app's global state, the
// writer locks of threads and the rollout files. Nothing is cached and
// nothing is written: every call opens what it needs and closes it again,
// so it sees Codex's current state, and it may run on any thread.
//
// Codex keeps its databases in WAL mode and writes them while we read:
// connections are read-only (never creating, never checkpointing) with a
// short busy time-out. Values from outside (thread ids, paths, id lists) are
// only ever bound; SQL is built from fixed texts chosen by the columns the
// table has.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/chat/catalog_records.h"
#include "core/codec/json_fwd.h"
#include "host/codex/state/studio_catalog_project.h"

namespace hx {

// Why a statement on a Codex database failed.
class CatalogQueryError : public Error {
 public:
  enum class Kind {
    listing,          // the home folder could not be listed
    missingDatabase,  // no numbered database of that kind
    read,             // open failed, or the statement did not complete (busy, I/O)
    statement,        // prepare failed (no such table or column, damaged file)
  };
  CatalogQueryError(Kind kind, std::string detail);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The desktop app's bookkeeping of threads and projects.
struct DesktopProjectAssignments {
  std::map<std::string, std::string> assignedProjectIDByThread;
  std::set<std::string> projectlessThreadIDs;
  std::map<std::string, std::string> appServerProjectIDByLegacyID;

  friend bool operator==(const DesktopProjectAssignments&, const DesktopProjectAssignments&) = default;
};

struct StudioCatalogThread {
  std::string id;
  std::string title;

  friend bool operator==(const StudioCatalogThread&, const StudioCatalogThread&) = default;
};

struct CatalogThreadSnapshotEntry {
  std::string title;
  std::int64_t updatedAtMs = 0;
  std::string cwd;
  std::string projectID;

  friend bool operator==(const CatalogThreadSnapshotEntry&, const CatalogThreadSnapshotEntry&) = default;
};

// Which threads belong to one project: the conditions and their bindings.
struct ThreadFilter {
  std::string whereClause;
  std::vector<std::string> bindings;
  std::string orderExpression;
};

class StudioCodexCatalog {
 public:
  enum class Database { state, threadHistory };
  using Row = std::vector<std::string>;

  static constexpr int kBusyTimeoutMs = 300;
  static constexpr int kGlobalStateBusyTimeoutMs = 200;

  explicit StudioCodexCatalog(std::filesystem::path home = defaultHome());

  // This process's Codex home (CodexSharedServerPaths::processCodexHome()).
  static std::filesystem::path defaultHome();
  const std::filesystem::path& home() const { return home_; }

  // The highest-numbered "state_N.sqlite" / "thread_history_N.sqlite".
  // Throws CatalogQueryError (listing, missingDatabase).
  std::filesystem::path databasePath(Database database) const;
  // Every row of the statement, each column as text (NULL as ""). Throws
  // CatalogQueryError.
  std::vector<Row> query(std::string_view sql, const std::vector<std::string>& bindings = {},
                         Database database = Database::state) const;

  // The desktop app's global state (the JSON file, overridden key by key by
  // the settings database); none when nothing could be read.
  std::optional<std::map<std::string, Json>> globalState() const;

  // Codex's projects in display order; never fails (a failed read gives the
  // global state's projects, or none).
  std::vector<StudioCatalogProject> projects() const;
  // The same, but none when the state database could not be read (busy,
  // damaged, unlistable home), so a caller can keep what it had; a home
  // without a state database is no failure.
  std::optional<std::vector<StudioCatalogProject>> readProjects() const;

  DesktopProjectAssignments desktopProjectAssignments() const;
  // `known` plus the threads with a turn in progress whose writer lock is
  // held.
  std::set<std::string> runningThreadIDs(std::set<std::string> known = {}) const;
  // Whether another process holds the thread's writer lock. False for an id
  // that is no UUID (no file is touched) and on every failure.
  bool isWriterLockHeld(std::string_view threadID) const;

  // Thread lists of the "threads" table, newest first. The first two throw
  // CatalogQueryError; the others answer empty or none on failure.
  std::vector<StudioCatalogThread> recentThreads(const StudioCatalogProject& project, std::int64_t limit) const;
  std::vector<CatalogSessionSummary> projectSessions(const StudioCatalogProject& project, std::int64_t limit,
                                                     std::optional<std::set<std::string>> running = std::nullopt) const;
  std::vector<ArchivedThreadSummary> archivedThreads(std::int64_t limit) const;
  std::optional<std::map<std::string, CatalogThreadSnapshotEntry>> threadSnapshotEntries() const;
  // Milliseconds, only when above 0.
  std::optional<std::int64_t> threadUpdatedAtMs(std::string_view threadID) const;
  // The stored rollout path when something is there, else the first
  // "sessions" file (hidden entries skipped) named "…-<id>.jsonl".
  std::optional<std::filesystem::path> rolloutURL(std::string_view threadID) const;

  // The thread title as SQL, from the columns the table has.
  static std::string titleExpression(const std::set<std::string>& columns);
  static std::string recentThreadsStatement(const std::set<std::string>& columns, const ThreadFilter& filter,
                                            std::int64_t limit);
  // The columns of the "threads" table (empty when there is none).
  std::set<std::string> threadColumns() const;
  ThreadFilter threadFilter(const StudioCatalogProject& project, const std::set<std::string>& columns,
                            const std::string& titleExpression) const;

  // Compact JSON array of the strings.
  static std::string jsonArrayText(const std::vector<std::string>& values);
  // Row cleaning: none for a short row or an id that is no UUID.
  static std::optional<StudioCatalogThread> catalogThread(const Row& row);
  static std::optional<CatalogSessionSummary> sessionSummary(const Row& row, const std::set<std::string>& running);
  static std::optional<ArchivedThreadSummary> archivedSummary(const Row& row);
  static std::optional<CatalogThreadSnapshotEntry> snapshotEntry(const Row& row);

 private:
  std::vector<Row> queryFile(const std::filesystem::path& file, std::string_view sql,
                             const std::vector<std::string>& bindings, int busyTimeoutMs) const;
  std::vector<CatalogProjectEntry> globalStateEntries(const std::map<std::string, Json>& state) const;
  // The state database's project rows; empty without a state database, none
  // when it could not be read.
  std::optional<std::vector<CatalogProjectEntry>> databaseEntries() const;

  std::filesystem::path home_;
};

// Texts of Codex content items (objects of a message's "content").
namespace CodexContentItems {
// "text" of every non-empty item whose "text" is a string, in order.
std::vector<std::string> contentItemTexts(const std::vector<Json>& items);
// "localImage": the last component of its "path" (else "Image"); "image":
// "Image"; nothing for other items.
std::vector<std::string> contentItemImageNames(const std::vector<Json>& items);
// "- " before each line.
std::vector<std::string> bulletedLines(const std::vector<std::string>& lines);
}  // namespace CodexContentItems

}  // namespace hx
