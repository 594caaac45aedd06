#include "host/codex/state/studio_catalog_project.h"

#include <sys/stat.h>

#include <map>
#include <utility>

namespace hx {

StudioCatalogProject::StudioCatalogProject(std::string name, std::filesystem::path directory,
                                           std::optional<std::string> catalogID,
                                           std::optional<std::set<std::string>> catalogIDs)
    : name(std::move(name)), directory(std::move(directory)) {
  if (catalogIDs) {
    for (auto& id : *catalogIDs) {
      if (!id.empty()) this->catalogIDs.insert(id);
    }
  } else if (catalogID && !catalogID->empty()) {
    this->catalogIDs.insert(*catalogID);
  }
}

std::optional<std::string> StudioCatalogProject::primaryCatalogID() const {
  if (catalogIDs.empty()) return std::nullopt;
  return *catalogIDs.begin();
}

namespace StudioCatalogProjects {

std::filesystem::path standardizedDirectory(const std::string& rootPath) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= rootPath.size()) {
    const std::size_t end = std::min(rootPath.find('/', start), rootPath.size());
    const std::string part = rootPath.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? std::filesystem::path("/") : std::filesystem::path(out);
}

std::vector<StudioCatalogProject> assembleProjects(const std::vector<CatalogProjectEntry>& entries) {
  struct Entry {
    std::string name;
    std::filesystem::path directory;
    std::set<std::string> ids;
  };
  std::map<std::string, Entry> byKey;
  std::vector<std::string> order;
  for (const auto& entry : entries) {
    if (entry.rootPath.empty() || entry.rootPath.front() != '/') continue;
    const auto directory = standardizedDirectory(entry.rootPath);
    const std::string key = directory.string();
    if (const auto known = byKey.find(key); known != byKey.end()) {
      if (!entry.catalogID.empty()) known->second.ids.insert(entry.catalogID);
      if (known->second.name.empty() && !entry.name.empty()) known->second.name = entry.name;
      continue;
    }
    struct stat info {};
    if (::stat(key.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    Entry fresh{entry.name, directory, {}};
    if (!entry.catalogID.empty()) fresh.ids.insert(entry.catalogID);
    byKey.emplace(key, std::move(fresh));
    order.push_back(key);
  }
  std::vector<StudioCatalogProject> projects;
  projects.reserve(order.size());
  for (const auto& key : order) {
    auto& entry = byKey.at(key);
    std::string name = entry.name.empty() ? entry.directory.filename().string() : entry.name;
    projects.emplace_back(std::move(name), entry.directory, std::nullopt, std::move(entry.ids));
  }
  return projects;
}

}  // namespace StudioCatalogProjects

}  // namespace hx
