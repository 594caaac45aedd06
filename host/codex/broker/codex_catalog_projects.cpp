// Codex's projects for the chat catalog. The state files on disk are always
// read; newer app-servers also list projects with "project/list", whose
// projects then come first and take the state files' ids of the same
// folder. Nothing on the server's side can make the listing fail.

#include <array>
#include <string_view>

#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"
#include "host/codex/broker/codex_catalog.h"
#include "host/codex/rpc/codex_server_version.h"
#include "host/codex/rpc/studio_errors.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/log.h"
#include "platform/runtime/off_loop.h"

namespace hx {
namespace {

// The first app-server version that has "project/list".
constexpr CodexServerVersion firstProjectListVersion{0, 170, 0};

// Words of an error answer that say the method is not there for us.
constexpr std::array<std::string_view, 3> unsupportedProjectListWords{"experimental", "not found",
                                                                      "unsupported"};

const Logger& projectsLog() {
  static const Logger log("codex-broker");
  return log;
}

Json projectListParams(std::int64_t limit, const std::string* cursor) {
  Json params = Json::object();
  params["limit"] = limit;
  if (cursor != nullptr) params["cursor"] = *cursor;
  return params;
}

// One entry per root folder that a server project names.
void appendServerProjectEntries(const RPCObject& answer,
                                std::vector<CatalogProjectEntry>& entries) {
  const Json* data = LenientReader(answer.value).arrayOfObjects({"data"});
  if (data == nullptr) return;
  for (const Json& project : *data) {
    const LenientReader reader(project);
    const std::string* id = reader.string({"id"});
    const std::string* name = reader.string({"name"});
    const Json* roots = reader.arrayOfObjects({"roots"});
    if (roots == nullptr) continue;
    for (const Json& root : *roots) {
      const std::string* path = LenientReader(root).string({"path"});
      if (path == nullptr || path->empty()) continue;
      entries.push_back({id ? *id : std::string(), name ? *name : std::string(), *path});
    }
  }
}

bool marksProjectListUnsupported(const StudioCLIError& error) {
  if (StudioErrors::isMethodNotFound(error, "project/list")) return true;
  const std::string message = Unicode::lowercased(error.message());
  for (const std::string_view word : unsupportedProjectListWords) {
    if (message.find(word) != std::string::npos) return true;
  }
  return false;
}

// Off the loop; a plain function, so that the closure does not live in a
// coroutine frame. A failed read gives no projects.
Task<std::vector<StudioCatalogProject>> readStateProjects(const std::filesystem::path& home) {
  return offLoop([home]() -> std::vector<StudioCatalogProject> {
    try {
      return StudioCodexCatalog(home).projects();
    } catch (const std::exception&) {
      return {};
    }
  });
}

}  // namespace

Task<std::vector<StudioCatalogProject>> CodexCatalog::listProjects() {
  loop_.checkCurrent();
  const std::weak_ptr<CodexCatalog> weak = weak_from_this();
  // Read before the connection is touched, so a server that never answers
  // still leaves this list.
  const std::filesystem::path home = StudioCodexCatalog::defaultHome();
  const std::vector<StudioCatalogProject> stateProjects = co_await readStateProjects(home);

  std::shared_ptr<CodexRPCTransport> transport;
  std::optional<Task<std::shared_ptr<CodexRPCTransport>>> connecting;
  {
    const auto self = weak.lock();
    if (!self) throw Cancelled();
    connecting.emplace(self->link_.ensureConnection());
  }
  try {
    transport = co_await std::move(*connecting);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    projectsLog().debug(std::string("project list from the state files, no connection: ") +
                        error.what());
  }
  if (!transport) co_return stateProjects;

  std::optional<Task<bool>> probing;
  {
    const auto self = weak.lock();
    if (!self) throw Cancelled();
    probing.emplace(self->probeProjectListSupport(transport));
  }
  const bool supported = co_await std::move(*probing);
  if (!supported) co_return stateProjects;

  std::vector<CatalogProjectEntry> serverEntries;
  std::set<std::string> usedCursors;
  std::optional<std::string> cursor;
  bool failed = false;
  for (int page = 1;; ++page) {
    Json params = projectListParams(kProjectListPageSize, cursor ? &*cursor : nullptr);
    RPCObject answer;
    try {
      answer = co_await transport->call("project/list", RPCObject(std::move(params)));
    } catch (const Cancelled&) {
      throw;
    } catch (const StudioCLIError& error) {
      if (StudioErrors::isMethodNotFound(error, "project/list")) {
        if (const auto self = weak.lock()) self->supportsProjectListRPC_ = false;
      }
      projectsLog().debug(std::string("project/list page failed: ") + error.what());
      failed = true;
    } catch (const std::exception& error) {
      projectsLog().debug(std::string("project/list page failed: ") + error.what());
      failed = true;
    }
    // Earlier pages are dropped with the failed one.
    if (failed) co_return stateProjects;
    appendServerProjectEntries(answer, serverEntries);
    const std::string* next = LenientReader(answer.value).string({"nextCursor"});
    if (next == nullptr || next->empty() || !usedCursors.insert(*next).second) break;
    if (page >= kListPageLimit) break;
    cursor = *next;
  }
  if (serverEntries.empty()) co_return stateProjects;

  // The server's projects in its order; state-file projects of other
  // folders after them; a state-file project in a server project's folder
  // lends it its ids (and its name where the server gave none).
  std::vector<CatalogProjectEntry> entries = std::move(serverEntries);
  for (const StudioCatalogProject& project : stateProjects) {
    entries.push_back(
        {project.primaryCatalogID().value_or(""), project.name, project.directory.string()});
  }
  for (const StudioCatalogProject& project : stateProjects) {
    for (const std::string& id : project.catalogIDs)
      entries.push_back({id, project.name, project.directory.string()});
  }
  co_return StudioCatalogProjects::assembleProjects(entries);
}

Task<bool> CodexCatalog::probeProjectListSupport(std::shared_ptr<CodexRPCTransport> transport) {
  loop_.checkCurrent();
  if (supportsProjectListRPC_) co_return *supportsProjectListRPC_;
  const std::weak_ptr<CodexCatalog> weak = weak_from_this();
  // A user agent without a version decides nothing: the server is asked.
  if (const auto agent = transport->serverUserAgent()) {
    if (const auto version = CodexServerVersion::parse(*agent);
        version && *version < firstProjectListVersion) {
      supportsProjectListRPC_ = false;
      co_return false;
    }
  }
  Json params = projectListParams(1, nullptr);
  RPCObject answer;
  std::optional<bool> decided;
  try {
    answer = co_await transport->call("project/list", RPCObject(std::move(params)));
    // An empty list counts: the method is there.
    decided = LenientReader(answer.value).arrayOfObjects({"data"}) != nullptr;
  } catch (const Cancelled&) {
    throw;
  } catch (const StudioCLIError& error) {
    // Other errors may pass; the next listing asks again.
    if (marksProjectListUnsupported(error)) decided = false;
    projectsLog().debug(std::string("project/list probe failed: ") + error.what());
  } catch (const std::exception& error) {
    projectsLog().debug(std::string("project/list probe failed: ") + error.what());
  }
  if (const auto self = weak.lock(); self && decided) self->supportsProjectListRPC_ = decided;
  co_return decided.value_or(false);
}

}  // namespace hx
