#include "remote/app/sync_selection_view.h"

#include <gtest/gtest.h>

#include "core/protocol/computer_wording.h"

namespace hx {
namespace {

CatalogProjectNode node(std::string id, std::string name, std::vector<std::string> threads) {
  CatalogProjectNode n{.projectID = std::move(id), .name = std::move(name)};
  for (auto& t : threads) n.sessions.push_back({.threadID = t, .title = "Chat " + t});
  return n;
}

SyncSelectionState catalogOfTwo() {
  return SyncSelectionState{
      .shown = true,
      .initial = true,
      .nodes = {node("/a", "App", {"T1", "T2", "T3"}), node("/b", "", {"T4"})},
      .syncedProjectIDs = {"/b", "/gone"},
      .excludedThreadIDs = {"T2"}};
}

TEST(SyncSelectionView, TheSheetStartsFromTheSavedChoiceTheCatalogStillLists) {
  const SyncSelectionState state = catalogOfTwo();
  const SyncSelectionChoice choice = SyncSelection::initialChoice(state);
  EXPECT_EQ(choice, (SyncSelectionChoice{.projectIDs = {"/b"}, .excludedThreadIDs = {"T2"}}));

  const SyncSelectionView view = SyncSelection::view(state, choice);
  ASSERT_EQ(view.projects.size(), 2u);
  EXPECT_EQ(view.projects[0].name, "App");
  EXPECT_FALSE(view.projects[0].chosen);
  EXPECT_EQ(view.projects[0].count, "2 of 3 chats");
  EXPECT_FALSE(view.projects[0].threads[1].included);
  EXPECT_TRUE(view.projects[0].threads[0].included);
  // A project without a name shows its id.
  EXPECT_EQ(view.projects[1].name, "/b");
  EXPECT_TRUE(view.projects[1].chosen);
  EXPECT_EQ(view.projects[1].count, "1 chat");
  EXPECT_EQ(view.empty, std::nullopt);
}

TEST(SyncSelectionView, EditsFlipProjectsAndChatsUntilConfirmed) {
  SyncSelectionChoice choice = SyncSelection::initialChoice(catalogOfTwo());
  SyncSelection::toggleProject(choice, "/a");
  SyncSelection::toggleThread(choice, "T2");
  SyncSelection::toggleThread(choice, "T3");
  SyncSelection::toggleProject(choice, "/b");
  EXPECT_EQ(choice, (SyncSelectionChoice{.projectIDs = {"/a"}, .excludedThreadIDs = {"T3"}}));
  EXPECT_EQ(SyncSelection::view(catalogOfTwo(), choice).projects[0].count, "2 of 3 chats");
}

TEST(SyncSelectionView, TheButtonsProgressAndErrorFollowTheSynchronisation) {
  struct Case {
    const char* name;
    bool initial;
    std::optional<std::string> progress;
    std::optional<std::string> error;
    bool editable;
    std::string confirm;
    std::string close;
  };
  for (const Case& c :
       {Case{"first", true, std::nullopt, "Connect and reload.", true, "Sync", "Not Now"},
        Case{"running", true, "Syncing 2/5…", std::nullopt, false, "Sync", "Stop"},
        Case{"a later change", false, std::nullopt, std::nullopt, true, "Save", "Cancel"}}) {
    SCOPED_TRACE(c.name);
    SyncSelectionState state = catalogOfTwo();
    state.initial = c.initial;
    state.progress = c.progress;
    state.completed = 2;
    state.total = 5;
    state.error = c.error;
    const SyncSelectionView view = SyncSelection::view(state, {});
    EXPECT_EQ(view.progress, c.progress);
    EXPECT_EQ(view.error, c.error);
    EXPECT_EQ(view.completed, 2);
    EXPECT_EQ(view.total, 5);
    EXPECT_EQ(view.editable, c.editable);
    EXPECT_EQ(view.confirm, c.confirm);
    EXPECT_EQ(view.close, c.close);
    EXPECT_EQ(view.prompt, c.initial ? SyncSelection::kFirstPrompt : SyncSelection::kLaterPrompt);
  }
  EXPECT_EQ(SyncSelection::view(SyncSelectionState{.shown = true}, {}).empty,
            SyncSelection::kNoProjects);
}

TEST(SyncSelectionView, AnEmptyCatalogWaitsOnlyUntilTheComputerAnswered) {
  struct Case {
    const char* name;
    bool loaded;
    bool codexMissing;
    std::string empty;
  };
  const Case cases[] = {
      {"asked, no answer yet", false, false, SyncSelection::kNoProjects},
      {"answered with no projects", true, false, SyncSelection::kNoProjectsYet},
      {"no Codex on the computer", true, true, std::string(ComputerWording::codexMissing)},
      {"no Codex, the catalog still asked for", false, true, std::string(ComputerWording::codexMissing)},
  };
  for (const Case& c : cases) {
    const SyncSelectionState state{.shown = true, .initial = true, .loaded = c.loaded, .codexMissing = c.codexMissing};
    EXPECT_EQ(SyncSelection::view(state, {}).empty, c.empty) << c.name;
  }
}

}  // namespace
}  // namespace hx
