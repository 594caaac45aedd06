#include "remote/app/sync_selection_view.h"

#include <algorithm>

#include "core/protocol/computer_wording.h"

namespace hx::SyncSelection {

namespace {

std::string chatCount(std::size_t included, std::size_t all) {
  const std::string noun = all == 1 ? " chat" : " chats";
  if (included == all) return std::to_string(all) + noun;
  return std::to_string(included) + " of " + std::to_string(all) + noun;
}

void flip(std::set<std::string>& set, const std::string& id) {
  if (set.erase(id) == 0) set.insert(id);
}

}  // namespace

SyncSelectionChoice initialChoice(const SyncSelectionState& state) {
  SyncSelectionChoice choice{.excludedThreadIDs = state.excludedThreadIDs};
  for (const CatalogProjectNode& node : state.nodes) {
    if (state.syncedProjectIDs.contains(node.projectID)) choice.projectIDs.insert(node.projectID);
  }
  return choice;
}

SyncSelectionView view(const SyncSelectionState& state, const SyncSelectionChoice& choice) {
  const bool running = state.progress.has_value();
  SyncSelectionView out{.title = kTitle,
                        .prompt = state.initial ? kFirstPrompt : kLaterPrompt,
                        .progress = state.progress,
                        .completed = state.completed,
                        .total = state.total,
                        .error = state.error,
                        .editable = !running,
                        .confirm = state.initial ? kStart : kSave,
                        .close = running ? kStop : (state.initial ? kNotNow : kCancel)};
  for (const CatalogProjectNode& node : state.nodes) {
    SyncSelectionView::Project project{.id = node.projectID,
                                       .name = node.name.empty() ? node.projectID : node.name,
                                       .chosen = choice.projectIDs.contains(node.projectID)};
    std::size_t included = 0;
    for (const CatalogSessionSummary& session : node.sessions) {
      const bool in = !choice.excludedThreadIDs.contains(session.threadID);
      included += in ? 1 : 0;
      project.threads.push_back({.id = session.threadID, .title = session.title, .included = in});
    }
    project.count = chatCount(included, node.sessions.size());
    out.projects.push_back(std::move(project));
  }
  if (out.projects.empty()) {
    // The wait ends once the computer answered, with what it said.
    out.empty = state.codexMissing ? std::string(ComputerWording::codexMissing)
                : state.loaded     ? kNoProjectsYet
                                   : kNoProjects;
  }
  return out;
}

void toggleProject(SyncSelectionChoice& choice, const std::string& projectID) {
  flip(choice.projectIDs, projectID);
}

void toggleThread(SyncSelectionChoice& choice, const std::string& threadID) {
  flip(choice.excludedThreadIDs, threadID);
}

}  // namespace hx::SyncSelection
