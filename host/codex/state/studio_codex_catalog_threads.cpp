// The thread lists of StudioCodexCatalog: statements over Codex's "threads"
// table, built from fixed expressions chosen by the columns the table has
// (its schema changes between Codex versions), and the cleaning of their rows.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"
#include "core/codec/uuid.h"
#include "host/codex/state/studio_codex_catalog.h"

namespace hx {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTitleGraphemes = 60;
constexpr std::size_t kPreviewGraphemes = 120;

bool has(const std::set<std::string>& columns, const char* name) { return columns.count(name) != 0; }

std::string updateTimeExpression(const std::set<std::string>& columns) {
  return has(columns, "updated_at_ms") ? "coalesce(updated_at_ms, updated_at * 1000, 0)" : "coalesce(updated_at * 1000, 0)";
}

std::string sortExpression(const std::set<std::string>& columns) {
  return has(columns, "updated_at_ms") ? "coalesce(updated_at_ms,updated_at*1000)" : "updated_at";
}

std::string previewExpression(const std::set<std::string>& columns, const std::string& title) {
  return has(columns, "preview") ? "coalesce(nullif(preview,''), " + title + ", '')" : "coalesce(" + title + ", '')";
}

std::string cwdExpression(const std::set<std::string>& columns) {
  return has(columns, "cwd") ? "coalesce(cwd,'')" : "''";
}

std::string projectExpression(const std::set<std::string>& columns) {
  return has(columns, "project_id") ? "coalesce(project_id,'')" : "''";
}

// The visibility conditions, with `projectCondition` (when given) second.
std::string visibleWhere(const std::set<std::string>& columns, const std::string& title, bool archived,
                         const std::string& projectCondition = {}) {
  std::vector<std::string> conditions{archived ? "archived=1" : "archived=0"};
  if (!projectCondition.empty()) conditions.push_back(projectCondition);
  conditions.push_back("trim(coalesce(" + title + ",'')) != ''");
  if (has(columns, "attached_thread_parent_id")) {
    conditions.emplace_back("(attached_thread_parent_id IS NULL OR attached_thread_parent_id = '')");
  }
  if (has(columns, "source")) conditions.emplace_back("(source IS NULL OR source != 'exec')");
  std::string out;
  for (const auto& condition : conditions) out += (out.empty() ? "" : " AND ") + condition;
  return out;
}

// The limit as SQL text: an integer, at least 1.
std::string limitText(std::int64_t limit) { return std::to_string(std::max<std::int64_t>(limit, 1)); }

// Words split at any white space or line break, joined by single spaces,
// cut to `count` user-perceived characters.
std::string folded(const std::string& text, std::size_t count) {
  std::string joined;
  for (const auto word : Unicode::splitAtWhitespace(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  return Unicode::prefixOfGraphemes(joined, count);
}

// A decimal 64-bit integer: an optional sign and digits only.
std::optional<std::int64_t> decimalInteger(const std::string& text) {
  const std::size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (start == text.size() || text.find_first_not_of("0123456789", start) != std::string::npos) return std::nullopt;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

bool isThreadID(const std::string& id) { return Uuid::parse(id).has_value(); }

std::string cleanTitle(const std::string& title, const std::string& id) {
  std::string cleaned = folded(title, kTitleGraphemes);
  return cleaned.empty() ? id.substr(0, 8) : cleaned;
}

std::int64_t cleanUpdateTime(const std::string& column, const std::string& id) {
  if (const auto value = decimalInteger(column); value && *value > 0) return *value;
  return uuidV7TimestampMs(id).value_or(0);
}

}  // namespace

std::string StudioCodexCatalog::titleExpression(const std::set<std::string>& columns) {
  if (has(columns, "name") && has(columns, "first_user_message")) {
    return "coalesce(nullif(name,''),nullif(title,''),nullif(first_user_message,''))";
  }
  if (has(columns, "name")) return "coalesce(nullif(name,''),nullif(title,''))";
  return "nullif(title,'')";
}

std::string StudioCodexCatalog::recentThreadsStatement(const std::set<std::string>& columns, const ThreadFilter& filter,
                                                       std::int64_t limit) {
  return "SELECT id," + titleExpression(columns) + " FROM threads WHERE " + filter.whereClause + " ORDER BY " +
         filter.orderExpression + " DESC,id DESC LIMIT " + limitText(limit);
}

std::set<std::string> StudioCodexCatalog::threadColumns() const {
  std::set<std::string> columns;
  for (const auto& row : query("PRAGMA table_info(threads)")) {
    if (row.size() >= 2) columns.insert(row[1]);
  }
  return columns;
}

std::string StudioCodexCatalog::jsonArrayText(const std::vector<std::string>& values) {
  Json array = Json::array();
  for (const auto& value : values) array.push_back(value);
  return dumpJson(array);
}

ThreadFilter StudioCodexCatalog::threadFilter(const StudioCatalogProject& project, const std::set<std::string>& columns,
                                              const std::string& title) const {
  const auto state = globalState().value_or(std::map<std::string, Json>{});
  const std::string folder = project.directory.string();

  std::set<std::string> projectIDs;
  try {
    for (const auto& row : query("SELECT project_id FROM project_roots WHERE path=?", {folder})) {
      if (!row.empty()) projectIDs.insert(row[0]);
    }
  } catch (const CatalogQueryError&) {
    // No ids from the database.
  }
  projectIDs.insert(project.catalogIDs.begin(), project.catalogIDs.end());
  projectIDs.erase("");

  std::set<std::string> matching = projectIDs;
  if (const auto local = state.find("local-projects"); local != state.end() && local->second.is_object()) {
    bool objects = true;
    for (const auto& [id, entry] : local->second.items()) objects = objects && entry.is_object();
    if (objects) {
      for (const auto& [id, entry] : local->second.items()) {
        const auto roots = entry.find("rootPaths");
        if (roots == entry.end() || !roots->is_array()) continue;
        bool strings = true;
        bool contains = false;
        for (const auto& root : *roots) {
          strings = strings && root.is_string();
          contains = contains || (root.is_string() && root.get_ref<const std::string&>() == folder);
        }
        if (strings && contains) matching.insert(id);
      }
    }
  }

  // Assignments count only when every value is an object of strings.
  std::vector<std::pair<std::string, std::string>> assignments;  // thread, project ("-" when missing)
  if (const auto found = state.find("thread-project-assignments");
      found != state.end() && found->second.is_object()) {
    bool wellFormed = true;
    for (const auto& [thread, entry] : found->second.items()) {
      if (!entry.is_object()) wellFormed = false;
      for (const auto& [key, value] : entry.items()) wellFormed = wellFormed && value.is_string();
    }
    if (wellFormed) {
      for (const auto& [thread, entry] : found->second.items()) {
        const auto project = entry.find("projectId");
        assignments.emplace_back(thread, project == entry.end() ? "-" : project->get<std::string>());
      }
    }
  }
  std::vector<std::string> assigned;
  std::vector<std::string> excluded;
  for (const auto& [thread, projectID] : assignments) {
    if (!matching.empty() && matching.count(projectID) != 0) assigned.push_back(thread);
    excluded.push_back(thread);
  }
  if (const auto projectless = state.find("projectless-thread-ids");
      projectless != state.end() && projectless->second.is_array()) {
    std::vector<std::string> ids;
    bool strings = true;
    for (const auto& id : projectless->second) {
      strings = strings && id.is_string();
      if (id.is_string()) ids.push_back(id.get<std::string>());
    }
    if (strings) excluded.insert(excluded.end(), ids.begin(), ids.end());
  }

  ThreadFilter filter;
  std::string condition;
  if (has(columns, "project_id")) {
    condition =
        "(project_id IN (SELECT value FROM json_each(?)) OR (project_id IS NULL AND (id IN (SELECT value FROM "
        "json_each(?)) OR (cwd=? AND id NOT IN (SELECT value FROM json_each(?))))))";
    filter.bindings.push_back(jsonArrayText(std::vector<std::string>(projectIDs.begin(), projectIDs.end())));
  } else {
    condition = "(id IN (SELECT value FROM json_each(?)) OR (cwd=? AND id NOT IN (SELECT value FROM json_each(?))))";
  }
  filter.bindings.push_back(jsonArrayText(assigned));
  filter.bindings.push_back(folder);
  filter.bindings.push_back(jsonArrayText(excluded));
  filter.whereClause = visibleWhere(columns, title, false, condition);
  filter.orderExpression = sortExpression(columns);
  return filter;
}

std::optional<StudioCatalogThread> StudioCodexCatalog::catalogThread(const Row& row) {
  if (row.size() < 2 || !isThreadID(row[0])) return std::nullopt;
  return StudioCatalogThread{row[0], cleanTitle(row[1], row[0])};
}

std::optional<CatalogSessionSummary> StudioCodexCatalog::sessionSummary(const Row& row,
                                                                         const std::set<std::string>& running) {
  if (row.size() < 4 || !isThreadID(row[0])) return std::nullopt;
  CatalogSessionSummary summary;
  summary.threadID = row[0];
  summary.title = cleanTitle(row[1], row[0]);
  summary.updatedAtMs = cleanUpdateTime(row[2], row[0]);
  summary.preview = folded(row[3], kPreviewGraphemes);
  summary.isRunning = running.count(row[0]) != 0;
  return summary;
}

std::optional<ArchivedThreadSummary> StudioCodexCatalog::archivedSummary(const Row& row) {
  if (row.size() < 5 || !isThreadID(row[0])) return std::nullopt;
  ArchivedThreadSummary summary;
  summary.threadID = row[0];
  summary.title = cleanTitle(row[1], row[0]);
  summary.updatedAtMs = cleanUpdateTime(row[2], row[0]);
  summary.preview = folded(row[3], kPreviewGraphemes);
  summary.cwd = row[4];
  return summary;
}

std::optional<CatalogThreadSnapshotEntry> StudioCodexCatalog::snapshotEntry(const Row& row) {
  if (row.size() < 5 || !isThreadID(row[0])) return std::nullopt;
  return CatalogThreadSnapshotEntry{cleanTitle(row[1], row[0]), cleanUpdateTime(row[2], row[0]), row[3], row[4]};
}

std::vector<StudioCatalogThread> StudioCodexCatalog::recentThreads(const StudioCatalogProject& project,
                                                                   std::int64_t limit) const {
  const auto columns = threadColumns();
  const std::string title = titleExpression(columns);
  const ThreadFilter filter = threadFilter(project, columns, title);
  std::vector<StudioCatalogThread> threads;
  for (const auto& row : query(recentThreadsStatement(columns, filter, limit), filter.bindings)) {
    if (auto thread = catalogThread(row)) threads.push_back(std::move(*thread));
  }
  return threads;
}

std::vector<CatalogSessionSummary> StudioCodexCatalog::projectSessions(const StudioCatalogProject& project,
                                                                       std::int64_t limit,
                                                                       std::optional<std::set<std::string>> running) const {
  if (!running) running = runningThreadIDs();
  const auto columns = threadColumns();
  const std::string title = titleExpression(columns);
  const ThreadFilter filter = threadFilter(project, columns, title);
  const std::string sql = "SELECT id, " + title + ", " + updateTimeExpression(columns) + ", " +
                          previewExpression(columns, title) + " FROM threads WHERE " + filter.whereClause +
                          " ORDER BY " + filter.orderExpression + " DESC, id DESC LIMIT " + limitText(limit);
  std::vector<CatalogSessionSummary> sessions;
  for (const auto& row : query(sql, filter.bindings)) {
    if (auto session = sessionSummary(row, *running)) sessions.push_back(std::move(*session));
  }
  return sessions;
}

std::vector<ArchivedThreadSummary> StudioCodexCatalog::archivedThreads(std::int64_t limit) const {
  std::vector<ArchivedThreadSummary> threads;
  try {
    const auto columns = threadColumns();
    const std::string title = titleExpression(columns);
    const std::string sql = "SELECT id, " + title + ", " + updateTimeExpression(columns) + ", " +
                            previewExpression(columns, title) + ", " + cwdExpression(columns) +
                            " FROM threads WHERE " + visibleWhere(columns, title, true) + " ORDER BY " +
                            sortExpression(columns) + " DESC, id DESC LIMIT " + limitText(limit);
    for (const auto& row : query(sql)) {
      if (auto thread = archivedSummary(row)) threads.push_back(std::move(*thread));
    }
  } catch (const CatalogQueryError&) {
    return {};
  }
  return threads;
}

std::optional<std::map<std::string, CatalogThreadSnapshotEntry>> StudioCodexCatalog::threadSnapshotEntries() const {
  std::map<std::string, CatalogThreadSnapshotEntry> entries;
  try {
    const auto columns = threadColumns();
    const std::string title = titleExpression(columns);
    const std::string sql = "SELECT id, " + title + ", " + updateTimeExpression(columns) + ", " +
                            cwdExpression(columns) + ", " + projectExpression(columns) + " FROM threads WHERE " +
                            visibleWhere(columns, title, false);
    for (const auto& row : query(sql)) {
      if (auto entry = snapshotEntry(row)) entries.emplace(row[0], std::move(*entry));
    }
  } catch (const CatalogQueryError&) {
    return std::nullopt;
  }
  return entries;
}

std::optional<std::int64_t> StudioCodexCatalog::threadUpdatedAtMs(std::string_view threadID) const {
  const std::string id(threadID);
  if (!isThreadID(id)) return std::nullopt;
  try {
    const auto rows =
        query("SELECT " + updateTimeExpression(threadColumns()) + " FROM threads WHERE id=? LIMIT 1", {id});
    if (rows.empty() || rows[0].empty()) return std::nullopt;
    const auto value = decimalInteger(rows[0][0]);
    if (value && *value > 0) return value;
  } catch (const CatalogQueryError&) {
  }
  return std::nullopt;
}

std::optional<fs::path> StudioCodexCatalog::rolloutURL(std::string_view threadID) const {
  const std::string id(threadID);
  if (!isThreadID(id)) return std::nullopt;
  try {
    const auto rows = query("SELECT rollout_path FROM threads WHERE id=? LIMIT 1", {id});
    std::error_code error;
    if (!rows.empty() && !rows[0].empty() && !rows[0][0].empty() && fs::exists(rows[0][0], error)) {
      return fs::path(rows[0][0]);
    }
  } catch (const CatalogQueryError&) {
    // The walk below.
  }
  const std::string suffix = "-" + id + ".jsonl";
  std::error_code error;
  fs::recursive_directory_iterator walk(home_ / "sessions", fs::directory_options::skip_permission_denied, error);
  if (error) return std::nullopt;
  for (auto it = walk; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (!name.empty() && name.front() == '.') {
      if (it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return it->path();
    }
  }
  return std::nullopt;
}

}  // namespace hx
