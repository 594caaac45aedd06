#pragma once

// Codex lists a workspace among its projects only once its desktop app saved
// it; this writes the entry the catalog reader expects in the home's global
// state, keeping what else the file holds.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"

namespace hx::test {

inline void makeCatalogProject(const std::filesystem::path& codexHome, const std::filesystem::path& workspace,
                               const std::string& key = "road", const std::string& name = "Workspace") {
  const std::filesystem::path state = codexHome / ".codex-global-state.json";
  Json saved = Json::object();
  if (const std::optional<std::string> text = readWholeFile(state)) saved = parseJson(*text);
  if (saved.value("local-projects", Json::object()).contains(key)) return;
  saved["local-projects"][key] = {{"name", name}, {"rootPaths", {workspace.string()}}};
  saved["project-order"] = Json::array({key});
  std::filesystem::create_directories(codexHome);
  std::ofstream(state) << saved.dump();
}

}  // namespace hx::test
