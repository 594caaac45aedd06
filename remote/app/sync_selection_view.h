#pragma once

// The chat's synchronisation sheet, free of any toolkit: what it lists for
// the computer's catalog and the person's choice so far, its progress and
// error, and the edits the person makes before confirming.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "remote/app/remote_snapshot.h"

namespace hx {

// What the person picked in the sheet, kept by the sheet until confirmed.
struct SyncSelectionChoice {
  std::set<std::string> projectIDs;
  std::set<std::string> excludedThreadIDs;
  friend bool operator==(const SyncSelectionChoice&, const SyncSelectionChoice&) = default;
};

struct SyncSelectionView {
  struct Thread {
    std::string id;
    std::string title;
    bool included = false;
    friend bool operator==(const Thread&, const Thread&) = default;
  };
  struct Project {
    std::string id;
    std::string name;
    bool chosen = false;
    // "3 of 5 chats", "1 chat".
    std::string count;
    std::vector<Thread> threads;
    friend bool operator==(const Project&, const Project&) = default;
  };
  std::string title;
  std::string prompt;
  std::vector<Project> projects;
  // Shown instead of the projects when the catalog lists none.
  std::optional<std::string> empty;
  // While a synchronisation runs: its text and its rooms done of all.
  std::optional<std::string> progress;
  int completed = 0;
  int total = 0;
  std::optional<std::string> error;
  // Nothing is edited or confirmed while a synchronisation runs.
  bool editable = true;
  std::string confirm;
  std::string close;
  friend bool operator==(const SyncSelectionView&, const SyncSelectionView&) = default;
};

namespace SyncSelection {

inline constexpr const char* kTitle = "Sync Chats";
inline constexpr const char* kFirstPrompt = "Choose the projects whose chats this device keeps.";
inline constexpr const char* kLaterPrompt = "Change the projects whose chats this device keeps.";
inline constexpr const char* kNoProjects = "Loading the computer's projects…";
// The whole catalog came and lists nothing.
inline constexpr const char* kNoProjectsYet =
    "The computer has no Codex projects yet. Chats started there in a project folder are listed here.";
inline constexpr const char* kStart = "Sync";
inline constexpr const char* kSave = "Save";
inline constexpr const char* kNotNow = "Not Now";
inline constexpr const char* kCancel = "Cancel";
inline constexpr const char* kStop = "Stop";

// The sheet's starting choice: the saved projects the catalog still lists
// and the saved exclusions.
SyncSelectionChoice initialChoice(const SyncSelectionState& state);
SyncSelectionView view(const SyncSelectionState& state, const SyncSelectionChoice& choice);
// A project in or out; a thread kept out of its project or let in again.
void toggleProject(SyncSelectionChoice& choice, const std::string& projectID);
void toggleThread(SyncSelectionChoice& choice, const std::string& threadID);

}  // namespace SyncSelection
}  // namespace hx
