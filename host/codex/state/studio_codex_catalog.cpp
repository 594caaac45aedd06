#include "host/codex/state/studio_codex_catalog.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <utility>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "core/codec/uuid.h"
#include "host/codex/shared/codex_shared_server_paths.h"

namespace hx {

namespace fs = std::filesystem;

namespace {

using Kind = CatalogQueryError::Kind;

constexpr const char* kGlobalStateFile = ".codex-global-state.json";
constexpr const char* kGlobalStateDatabase = ".codex-global-state.sqlite";
constexpr const char* kGlobalStateStatement =
    "SELECT key, value FROM settings\n"
    "WHERE scope = 'global'\n"
    "  AND key IN ('local-projects','project-order','electron-saved-workspace-roots',"
    "'thread-project-assignments','projectless-thread-ids','app-server-project-id-by-legacy-project-id-by-host')";
constexpr const char* kProjectsStatement =
    "SELECT p.id,p.name,r.path FROM projects p JOIN project_roots r ON p.id=r.project_id\n"
    "ORDER BY p.position,p.id,r.position";
constexpr const char* kRunningStatement =
    "SELECT DISTINCT thread_id FROM thread_turns WHERE status = 'inProgress' AND completed_at IS NULL";

// One read-only connection and its statement, released on every path (a
// failed open still gives a handle to close).
class Statement {
 public:
  Statement(const fs::path& file, std::string_view sql, int busyTimeoutMs) {
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    db_.reset(db);
    if (opened != SQLITE_OK) throw CatalogQueryError(Kind::read, "cannot open " + file.string() + ": " + errorText());
    sqlite3_busy_timeout(db_.get(), busyTimeoutMs);
    sqlite3_stmt* statement = nullptr;
    const int prepared =
        sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    statement_.reset(statement);
    if (prepared != SQLITE_OK) {
      throw CatalogQueryError(Kind::statement, "cannot prepare a statement on " + file.string() + ": " + errorText());
    }
  }

  void bind(const std::vector<std::string>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      sqlite3_bind_text(statement_.get(), static_cast<int>(i + 1), values[i].data(),
                        static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
    }
  }

  // Every row, each column as text; NULL as "".
  std::vector<StudioCodexCatalog::Row> rows(const fs::path& file) {
    std::vector<StudioCodexCatalog::Row> rows;
    int status = SQLITE_ROW;
    while ((status = sqlite3_step(statement_.get())) == SQLITE_ROW) {
      StudioCodexCatalog::Row row;
      const int count = sqlite3_data_count(statement_.get());
      row.reserve(static_cast<std::size_t>(count));
      for (int column = 0; column < count; ++column) {
        const auto* text = sqlite3_column_text(statement_.get(), column);
        const int size = sqlite3_column_bytes(statement_.get(), column);
        row.emplace_back(text == nullptr ? std::string()
                                         : std::string(reinterpret_cast<const char*>(text),
                                                       static_cast<std::size_t>(size)));
      }
      rows.push_back(std::move(row));
    }
    if (status != SQLITE_DONE) throw CatalogQueryError(Kind::read, "cannot read " + file.string() + ": " + errorText());
    return rows;
  }

 private:
  struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };

  std::string errorText() const { return db_ ? sqlite3_errmsg(db_.get()) : "out of memory"; }

  // Declared first, destroyed last: the statement goes before its connection.
  std::unique_ptr<sqlite3, CloseDatabase> db_;
  std::unique_ptr<sqlite3_stmt, Finalize> statement_;
};

// The number of "<prefix>N.sqlite" (an optional sign, then decimal digits).
std::optional<long long> databaseNumber(const std::string& name, std::string_view prefix) {
  constexpr std::string_view extension = ".sqlite";
  if (name.size() <= prefix.size() + extension.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
    return std::nullopt;
  }
  const std::string number = name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
  std::size_t start = number[0] == '+' || number[0] == '-' ? 1 : 0;
  if (start == number.size() || number.find_first_not_of("0123456789", start) != std::string::npos) {
    return std::nullopt;
  }
  errno = 0;
  const long long value = std::strtoll(number.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

const Json* member(const std::map<std::string, Json>& state, const std::string& key) {
  const auto it = state.find(key);
  return it == state.end() ? nullptr : &it->second;
}

// An array of strings, else none.
std::optional<std::vector<std::string>> stringArray(const Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// An object whose values are all objects, else none.
const Json* objectOfObjects(const Json* value) {
  if (value == nullptr || !value->is_object()) return nullptr;
  for (const auto& [key, item] : value->items()) {
    if (!item.is_object()) return nullptr;
  }
  return value;
}

}  // namespace

CatalogQueryError::CatalogQueryError(Kind kind, std::string detail) : Error(std::move(detail)), kind_(kind) {}

StudioCodexCatalog::StudioCodexCatalog(fs::path home) : home_(std::move(home)) {}

fs::path StudioCodexCatalog::defaultHome() { return CodexSharedServerPaths::processCodexHome(); }

fs::path StudioCodexCatalog::databasePath(Database database) const {
  const std::string_view prefix = database == Database::state ? "state_" : "thread_history_";
  std::error_code error;
  fs::directory_iterator entries(home_, error);
  if (error) throw CatalogQueryError(Kind::listing, "cannot list " + home_.string() + ": " + error.message());
  std::optional<long long> best;
  fs::path chosen;
  for (const auto& entry : entries) {
    const auto number = databaseNumber(entry.path().filename().string(), prefix);
    if (number && (!best || *number > *best)) {
      best = number;
      chosen = entry.path();
    }
  }
  if (!best) throw CatalogQueryError(Kind::missingDatabase, "no " + std::string(prefix) + "N.sqlite in " + home_.string());
  return chosen;
}

std::vector<StudioCodexCatalog::Row> StudioCodexCatalog::queryFile(const fs::path& file, std::string_view sql,
                                                                   const std::vector<std::string>& bindings,
                                                                   int busyTimeoutMs) const {
  Statement statement(file, sql, busyTimeoutMs);
  statement.bind(bindings);
  return statement.rows(file);
}

std::vector<StudioCodexCatalog::Row> StudioCodexCatalog::query(std::string_view sql,
                                                               const std::vector<std::string>& bindings,
                                                               Database database) const {
  return queryFile(databasePath(database), sql, bindings, kBusyTimeoutMs);
}

std::optional<std::map<std::string, Json>> StudioCodexCatalog::globalState() const {
  std::map<std::string, Json> state;
  if (const auto text = readWholeFile(home_ / kGlobalStateFile)) {
    Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      for (auto& [key, value] : parsed.items()) state[key] = value;
    }
  }
  const fs::path database = home_ / kGlobalStateDatabase;
  std::error_code error;
  if (fs::exists(database, error)) {
    try {
      for (const auto& row : queryFile(database, kGlobalStateStatement, {}, kGlobalStateBusyTimeoutMs)) {
        if (row.size() < 2) continue;
        Json value = Json::parse(row[1], nullptr, /*allow_exceptions=*/false);
        if (value.is_object() || value.is_array()) state[row[0]] = std::move(value);
      }
    } catch (const CatalogQueryError&) {
      // An unreadable settings database leaves the file's state.
    }
  }
  if (state.empty()) return std::nullopt;
  return state;
}

std::vector<CatalogProjectEntry> StudioCodexCatalog::globalStateEntries(const std::map<std::string, Json>& state) const {
  std::vector<CatalogProjectEntry> entries;
  const Json* local = objectOfObjects(member(state, "local-projects"));
  std::vector<std::string> order = stringArray(member(state, "project-order")).value_or(std::vector<std::string>{});
  if (local != nullptr) {
    std::set<std::string> ordered(order.begin(), order.end());
    std::vector<std::string> rest;
    for (const auto& [id, entry] : local->items()) {
      if (ordered.count(id) == 0) rest.push_back(id);
    }
    std::sort(rest.begin(), rest.end());
    order.insert(order.end(), rest.begin(), rest.end());
    for (const auto& id : order) {
      const auto entry = local->find(id);
      if (entry == local->end() || entry->empty()) continue;
      const auto rootPaths = entry->find("rootPaths");
      const auto roots = stringArray(rootPaths == entry->end() ? nullptr : &*rootPaths);
      if (!roots) continue;
      const auto name = entry->find("name");
      const std::string projectName = name != entry->end() && name->is_string() ? name->get<std::string>() : "";
      for (const auto& root : *roots) entries.push_back({id, projectName, root});
    }
  }
  if (const auto roots = stringArray(member(state, "electron-saved-workspace-roots"))) {
    for (const auto& root : *roots) entries.push_back({"", "", root});
  }
  return entries;
}

std::optional<std::vector<CatalogProjectEntry>> StudioCodexCatalog::databaseEntries() const {
  std::vector<CatalogProjectEntry> entries;
  try {
    for (const auto& row : query(kProjectsStatement)) {
      if (row.size() >= 3) entries.push_back({row[0], row[1], row[2]});
    }
  } catch (const CatalogQueryError& error) {
    if (error.kind() == Kind::missingDatabase) return entries;
    return std::nullopt;
  }
  return entries;
}

std::optional<std::vector<StudioCatalogProject>> StudioCodexCatalog::readProjects() const {
  auto fromDatabase = databaseEntries();
  if (!fromDatabase) return std::nullopt;
  const auto state = globalState();
  std::vector<CatalogProjectEntry> entries = state ? globalStateEntries(*state) : std::vector<CatalogProjectEntry>{};
  entries.insert(entries.end(), fromDatabase->begin(), fromDatabase->end());
  return StudioCatalogProjects::assembleProjects(entries);
}

std::vector<StudioCatalogProject> StudioCodexCatalog::projects() const {
  if (auto read = readProjects()) return std::move(*read);
  // The state database failed: the global state's projects alone.
  const auto state = globalState();
  return StudioCatalogProjects::assembleProjects(state ? globalStateEntries(*state) : std::vector<CatalogProjectEntry>{});
}

DesktopProjectAssignments StudioCodexCatalog::desktopProjectAssignments() const {
  DesktopProjectAssignments out;
  const auto state = globalState().value_or(std::map<std::string, Json>{});
  if (const Json* assignments = objectOfObjects(member(state, "thread-project-assignments"))) {
    for (const auto& [thread, entry] : assignments->items()) {
      const auto project = entry.find("projectId");
      if (project != entry.end() && project->is_string() && !project->get_ref<const std::string&>().empty()) {
        out.assignedProjectIDByThread[thread] = project->get<std::string>();
      }
    }
  }
  if (const auto projectless = stringArray(member(state, "projectless-thread-ids"))) {
    out.projectlessThreadIDs.insert(projectless->begin(), projectless->end());
  }
  const Json* byHost = member(state, "app-server-project-id-by-legacy-project-id-by-host");
  if (byHost != nullptr && byHost->is_object()) {
    bool wellFormed = true;
    for (const auto& [host, map] : byHost->items()) {
      if (!map.is_object()) wellFormed = false;
      for (const auto& [legacy, current] : map.items()) wellFormed = wellFormed && current.is_string();
    }
    if (wellFormed) {
      for (const auto& [host, map] : byHost->items()) {
        for (const auto& [legacy, current] : map.items()) {
          if (!legacy.empty() && !current.get_ref<const std::string&>().empty()) {
            out.appServerProjectIDByLegacyID[legacy] = current.get<std::string>();
          }
        }
      }
    }
  }
  return out;
}

std::set<std::string> StudioCodexCatalog::runningThreadIDs(std::set<std::string> known) const {
  std::vector<Row> rows;
  try {
    rows = query(kRunningStatement, {}, Database::threadHistory);
  } catch (const CatalogQueryError&) {
    return known;
  }
  for (const auto& row : rows) {
    if (row.empty() || !Uuid::parse(row[0]) || known.count(row[0]) != 0) continue;
    if (isWriterLockHeld(row[0])) known.insert(row[0]);
  }
  return known;
}

bool StudioCodexCatalog::isWriterLockHeld(std::string_view threadID) const {
  // Only a UUID ever becomes part of the path.
  if (!Uuid::parse(threadID)) return false;
  const fs::path file = home_ / "thread-writer-locks" / (std::string(threadID) + ".lock");
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  UniqueFd owned(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;

  // Taking the lock, even for a moment, could make Codex fail to take its
  // own: the kernel's table of locks says who holds one without touching it.
  if (const auto locks = readWholeFile("/proc/locks")) {
    char key[64];
    std::snprintf(key, sizeof key, "%02x:%02x:%" PRIuMAX, ::major(info.st_dev), ::minor(info.st_dev),
                  static_cast<std::uintmax_t>(info.st_ino));
    std::istringstream lines(*locks);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string number, type, mode, access, pid, where;
      fields >> number >> type >> mode >> access >> pid >> where;
      // "1: FLOCK  ADVISORY  WRITE 123 fe:00:4567 0 EOF"; waiters ("1: -> FLOCK …") hold nothing.
      if (type == "FLOCK" && where == key) return true;
    }
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

namespace CodexContentItems {

std::vector<std::string> contentItemTexts(const std::vector<Json>& items) {
  std::vector<std::string> texts;
  for (const auto& item : items) {
    if (!item.is_object() || item.empty()) continue;
    const auto text = item.find("text");
    if (text != item.end() && text->is_string()) texts.push_back(text->get<std::string>());
  }
  return texts;
}

std::vector<std::string> contentItemImageNames(const std::vector<Json>& items) {
  std::vector<std::string> names;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const auto type = item.find("type");
    if (type == item.end() || !type->is_string()) continue;
    if (*type == "localImage") {
      const auto path = item.find("path");
      names.push_back(path != item.end() && path->is_string()
                          ? fs::path(path->get<std::string>()).filename().string()
                          : std::string("Image"));
    } else if (*type == "image") {
      names.emplace_back("Image");
    }
  }
  return names;
}

std::vector<std::string> bulletedLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& line : lines) out.push_back("- " + line);
  return out;
}

}  // namespace CodexContentItems

}  // namespace hx
