// The Codex projects the devices see, keyed by an id every device computes
// alike from the project folder.

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/codec/base64.h"
#include "core/trust/crypto.h"
#include "host/chat/project_chat_host.h"
#include "host/codex/state/studio_codex_catalog.h"

namespace hx::chat {

namespace {
const Logger catalogLog("project-chat");
}  // namespace

std::string ProjectChatHost::projectID(const std::filesystem::path& directory) {
  const std::string path = StudioCatalogProjects::standardizedDirectory(directory.string()).string();
  return base64Encode(crypto::sha256(bytesOf(path)));
}

bool ProjectChatHost::rebuildCatalog(const std::vector<StudioCatalogProject>& projects) {
  std::vector<std::string> before;
  before.reserve(orderedProjects_.size());
  for (const ChatChoice& choice : orderedProjects_) before.push_back(choice.id);
  catalog_.clear();
  orderedProjects_.clear();
  for (const StudioCatalogProject& project : projects) {
    std::string id = projectID(project.directory);
    if (catalog_.contains(id)) continue;  // the first project of a folder wins
    catalog_.emplace(id, project);
    orderedProjects_.push_back(ChatChoice{.id = std::move(id), .name = project.name});
  }
  if (before.size() != orderedProjects_.size()) return true;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] != orderedProjects_[i].id) return true;
  }
  return false;
}

void ProjectChatHost::reloadCatalogFromCodexState() {
  // A read that fails (a busy or damaged state database) keeps what the
  // devices were shown: an empty catalog would fail every project request.
  const std::optional<std::vector<StudioCatalogProject>> projects = StudioCodexCatalog(codexHome_).readProjects();
  if (!projects) {
    // No Codex home yet is the usual state of a host whose user never ran
    // Codex: there is nothing to show, and nothing worth a warning.
    std::error_code ignored;
    if (!std::filesystem::exists(codexHome_, ignored)) {
      if (!std::exchange(missingCodexHomeLogged_, true)) {
        catalogLog.info("no Codex home at " + codexHome_.string() + "; no projects to show");
      }
    } else {
      catalogLog.warning("Codex projects could not be read from " + codexHome_.string() + "; catalog kept");
    }
    return;
  }
  missingCodexHomeLogged_ = false;
  rebuildCatalog(*projects);
}

std::optional<std::pair<std::string, StudioCatalogProject>> ProjectChatHost::catalogEntry(
    const std::string& directory) const {
  for (const auto& [id, project] : catalog_) {
    if (StudioCatalogProjects::standardizedDirectory(project.directory.string()).string() == directory) {
      return std::make_pair(id, project);
    }
  }
  return std::nullopt;
}

}  // namespace hx::chat
