// The side bar's groups built from the host index, and the side bar's edits
// of that index: pins, collapsing, projects no longer synchronised, a
// computer forgotten, and which room an approval belongs to.

#include <filesystem>
#include <functional>

#include "tests/remote/chat/chat_catalog_fixture.h"

namespace hx::test {
namespace {

class ChatIndexTest : public ChatCatalogTest {
 protected:
  // A summary of the host index, named by its title.
  CachedRoomSummary& indexed(std::optional<std::string> project, std::string title,
                             double updated = 100,
                             std::optional<std::string> thread = std::nullopt) {
    CachedRoomSummary s = summarise(std::move(project), std::move(thread), std::move(title));
    auto& rooms = client->roomRegistry().index().rooms;
    rooms.back().updatedAt = WallTime::fromReferenceSeconds(updated);
    return rooms.back();
  }

  // The published groups in one line: `id:name` with "-" collapsed and "^"
  // pinned, then the rows: title, 'preview', "*" draft, ">s"/">d" outgoing
  // with its delivery, "^" pinned, "!status" running.
  std::string shown() const {
    std::string out;
    for (const ProjectSessionGroup& g : client->projectGroups.get()) {
      if (!out.empty()) out += " ";
      out +=
          g.projectID + ":" + g.projectName + (g.isCollapsed ? "-" : "") + (g.isPinned ? "^" : "");
      out += "[";
      for (std::size_t i = 0; i < g.sessions.size(); ++i) {
        const SessionRowItem& r = g.sessions[i];
        EXPECT_EQ(r.projectID, g.projectID);
        if (i) out += ",";
        out += r.title;
        if (r.previewText) out += "'" + *r.previewText + "'";
        if (r.isDraft) out += "*";
        if (r.isOutgoing) out += r.delivery == ChatDeliveryState::sending ? ">s" : ">d";
        if (!r.isOutgoing) {
          EXPECT_FALSE(r.delivery);
        }
        if (r.isPinned) out += "^";
        if (r.isRunning) out += "!" + r.runningStatusText.value_or("");
      }
      out += "]";
    }
    return out;
  }
};

TEST_F(ChatIndexTest, TheGroupsShowTheChosenProjectsInOrderWithTheirRowsAndMarks) {
  struct Case {
    const char* name;
    std::function<void(CachedChatHost&)> setUp;
    const char* groups;
  };
  const std::vector<Case> cases = {
      {"an unknown project is 'Project', a catalog name wins over the projects' one",
       [this](CachedChatHost& host) {
         client->projects.set({{.id = "a", .name = "From projects"}});
         host.catalogNodes = {node("a", {}, "From catalog")};
         indexed("a", "r1");
         indexed("z", "r2");
         indexed(std::nullopt, "loose");
       },
       "a:From catalog[r1] z:Project[r2]"},
      {"before the first sync only projects with rooms",
       [this](CachedChatHost& host) {
         client->projects.set({{.id = "a", .name = "A"}, {.id = "b", .name = "B"}});
         host.syncedProjectIDs = {"b"};
         indexed("a", "r");
       },
       "a:A[r]"},
      {"after it exactly the synced ones, empty groups too",
       [this](CachedChatHost&) {
         client->projects.set({{.id = "a", .name = "A"}, {.id = "b", .name = "B"}});
         completed({"b", "c"});
         indexed("a", "ra");
         indexed("b", "rb");
       },
       "b:B[rb] c:Project[]"},
      {"synced projects missing from projects follow in id order; a pin moves one ahead",
       [this](CachedChatHost& host) {
         client->projects.set({{.id = "m", .name = "M"}});
         completed({"y", "m", "x", "w"});
         host.pinnedProjectIDs = {"y", "x"};
       },
       "x:Project^[] y:Project^[] m:M[] w:Project[]"},
      {"drafts and last messages as previews",
       [this](CachedChatHost&) {
         CachedRoomSummary& blank = indexed("a", "blank", 300);
         blank.draftPreview = " \n  ";
         blank.lastText = "the answer";
         blank.lastRole = "assistant";
         CachedRoomSummary& draft = indexed("a", "draft", 200);
         draft.draftPreview = "two\nwords";
         draft.lastText = "sent";
         draft.lastRole = "user";
         CachedRoomSummary& mine = indexed("a", "mine", 100);
         mine.lastText = "line one\nline two";
         mine.lastRole = "user";
         CachedRoomSummary& sending = indexed("a", "sending", 50);
         sending.lastText = "wait";
         sending.lastRole = "user";
         sending.lastDelivery = ChatDeliveryState::sending;
         indexed("a", "empty", 10);
       },
       "a:Project[blank'the answer',draft'two words'*,mine'line one line two'>d,sending'wait'>s,"
       "empty]"},
      {"pinned rows first, then newer, then equal dates by id text",
       [this](CachedChatHost& host) {
         CachedRoomSummary& late = indexed("a", "late", 100);
         late.id = *Uuid::parse("0000000B-0000-0000-0000-000000000000");
         CachedRoomSummary& early = indexed("a", "early", 100);
         early.id = *Uuid::parse("0000000A-0000-0000-0000-000000000000");
         indexed("a", "newer", 200);
         host.pinnedRoomIDs = {indexed("a", "pinned", 1).id};
       },
       "a:Project[pinned^,newer,early,late]"},
      {"an excluded thread is not listed; a room without thread always is",
       [this](CachedChatHost& host) {
         indexed("a", "kept", 200, "t1");
         indexed("a", "excluded", 100, "t2");
         indexed("a", "local", 100);
         host.excludedThreadIDs = {"t2"};
       },
       "a:Project[kept,local]"},
      {"the flag collapses every group whatever the set holds",
       [this](CachedChatHost& host) {
         indexed("a", "ra");
         indexed("b", "rb");
         host.allProjectsCollapsed = true;
         host.collapsedProjectIDs = {"a"};
       },
       "a:Project-[ra] b:Project-[rb]"},
      {"a running thread's row carries its status",
       [this](CachedChatHost&) {
         indexed("a", "busy", 100, "t1");
         client->runningThreadIDs.set({"t1"});
       },
       "a:Project[busy!Working…]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->roomRegistry().index() = CachedChatHost{};
    client->projects.set({});
    client->runningThreadIDs.set({});
    c.setUp(client->roomRegistry().index());
    client->roomRegistry().regroup();
    EXPECT_EQ(shown(), c.groups);
  }
}

TEST_F(ChatIndexTest, PublishingTheRoomsRegroupsThemAndALostConnectionClearsTheRunningMarks) {
  goOnline();
  indexed("a", "busy", 100, "t1");
  client->runningThreadIDs.set({"t1"});
  client->roomRegistry().regroup();
  EXPECT_EQ(shown(), "a:Project[busy!Working…]");
  client->ready.set(false);
  EXPECT_EQ(shown(), "a:Project[busy]");
}

TEST_F(ChatIndexTest, PinsAndCollapsedGroupsAreToggledSavedAndRegrouped) {
  indexed("a", "ra");
  indexed("b", "rb");
  const Uuid pinned = indexed("b", "rb2", 50).id;
  client->roomRegistry().regroup();

  client->roomRegistry().toggleProjectCollapsed("a");
  EXPECT_EQ(shown(), "a:Project-[ra] b:Project[rb,rb2]");
  EXPECT_FALSE(client->roomRegistry().areAllProjectsCollapsed());
  // Only A collapsed: collapse-all collapses both, again opens both.
  client->roomRegistry().toggleAllProjectsCollapsed();
  EXPECT_EQ(shown(), "a:Project-[ra] b:Project-[rb,rb2]");
  EXPECT_TRUE(savedIndex().allProjectsCollapsed);
  client->roomRegistry().toggleAllProjectsCollapsed();
  EXPECT_EQ(shown(), "a:Project[ra] b:Project[rb,rb2]");
  EXPECT_TRUE(savedIndex().collapsedProjectIDs.empty());
  EXPECT_FALSE(savedIndex().allProjectsCollapsed);

  // All collapsed by the flag, then one toggled: it alone opens.
  client->roomRegistry().toggleAllProjectsCollapsed();
  client->roomRegistry().toggleProjectCollapsed("b");
  EXPECT_EQ(shown(), "a:Project-[ra] b:Project[rb,rb2]");
  EXPECT_FALSE(client->roomRegistry().index().allProjectsCollapsed);
  EXPECT_EQ(savedIndex().collapsedProjectIDs, std::set<std::string>{"a"});

  client->roomRegistry().togglePinnedProject("b");
  client->roomRegistry().togglePinnedRoom(pinned);
  EXPECT_EQ(shown(), "b:Project^[rb2^,rb] a:Project-[ra]");
  EXPECT_EQ(savedIndex().pinnedRoomIDs, std::set<Uuid>{pinned});
  client->roomRegistry().togglePinnedRoom(pinned);
  EXPECT_TRUE(savedIndex().pinnedRoomIDs.empty());
  EXPECT_EQ(shown(), "b:Project^[rb,rb2] a:Project-[ra]");
}

TEST_F(ChatIndexTest, CollapseAllWithNoGroupsSetsAndClearsTheFlag) {
  ASSERT_TRUE(client->projectGroups->empty());
  client->roomRegistry().toggleAllProjectsCollapsed();
  EXPECT_TRUE(client->roomRegistry().areAllProjectsCollapsed());
  EXPECT_TRUE(savedIndex().allProjectsCollapsed);
  client->roomRegistry().toggleAllProjectsCollapsed();
  EXPECT_FALSE(client->roomRegistry().areAllProjectsCollapsed());
}

TEST_F(ChatIndexTest, ASavedIndexThatCannotBeWrittenKeepsTheEditInMemory) {
  indexed("a", "ra");
  client->roomRegistry().regroup();
  const auto folder = temp.path() / "ClientChats" / ChatHistoryStore::hostFolderName(kHost);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder.parent_path());
  // A file where the computer's folder goes: the index cannot be written.
  std::ofstream(folder) << "x";
  client->roomRegistry().togglePinnedProject("a");
  EXPECT_EQ(shown(), "a:Project^[ra]");
  std::filesystem::remove(folder);
  client->roomRegistry().toggleProjectCollapsed("a");
  EXPECT_EQ(savedIndex().pinnedProjectIDs, std::set<std::string>{"a"});
}

TEST_F(ChatIndexTest, NoLongerSyncingAProjectRemovesItsRooms) {
  goOnline();
  completed({"a", "b"});
  const CachedChatRoom kept = savedRoom("a", "ta");
  const CachedChatRoom gone = savedRoom("b", "tb");
  client->unsyncProject("b");
  EXPECT_EQ(client->roomRegistry().index().syncedProjectIDs, std::set<std::string>{"a"});
  EXPECT_TRUE(client->roomRegistry().room(kept.id));
  EXPECT_FALSE(client->roomRegistry().room(gone.id));
  EXPECT_FALSE(std::filesystem::exists(databaseOf(gone.id)));
  EXPECT_EQ(savedIndex().syncedProjectIDs, std::set<std::string>{"a"});
}

TEST_F(ChatIndexTest, ForgettingAnotherComputerTouchesOnlyItsFiles) {
  const CachedChatRoom mine = savedRoom("a", "ta", {}, true);
  ChatHistoryStore other = store();
  CachedChatHost otherIndex;
  otherIndex.rooms.push_back({.id = Uuid::random(), .title = "Theirs", .lastText = "hello"});
  other.saveHost(otherIndex, "HOST-B");
  ASSERT_TRUE(client->roomRegistry().chatPreview("HOST-B"));
  const auto theirs = temp.path() / "ClientChats" / ChatHistoryStore::hostFolderName("HOST-B");
  ASSERT_TRUE(std::filesystem::exists(theirs));

  client->forgetHost("HOST-B");
  EXPECT_FALSE(std::filesystem::exists(theirs));
  EXPECT_FALSE(client->roomRegistry().chatPreview("HOST-B"));
  EXPECT_EQ(client->room.get(), mine.id);
  EXPECT_EQ(client->rooms->size(), 1u);
  EXPECT_EQ(savedIndex().rooms.size(), 1u);
}

TEST_F(ChatIndexTest, ForgettingTheCurrentComputerEmptiesWhatIsShownAndSavesNothing) {
  const CachedChatRoom mine = savedRoom("a", "ta", numbered(2), true);
  client->window().saveDraft("unsent", false);
  client->roomRegistry().togglePinnedProject("a");
  const auto folder = temp.path() / "ClientChats" / ChatHistoryStore::hostFolderName(kHost);
  ASSERT_TRUE(std::filesystem::exists(folder));

  client->forgetHost(kHost);
  loop.runUntilIdle();
  pass(Seconds(1));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(client->rooms->empty());
  EXPECT_TRUE(client->projectGroups->empty());
  EXPECT_FALSE(client->room.get());
  EXPECT_TRUE(client->lines->empty());
  EXPECT_EQ(client->draft.get(), "");
  EXPECT_EQ(client->roomRegistry().index(), CachedChatHost{});
  EXPECT_EQ(Access::storageHostID(*client), kHost);
  EXPECT_FALSE(Access::dirtyRoomID(*client));
}

TEST_F(ChatIndexTest, AnApprovalBelongsToTheRoomItNamesElseToTheThread) {
  const CachedRoomSummary summary{.id = Uuid::random(), .thread = "t1"};
  struct Case {
    const char* name;
    std::optional<Uuid> room;
    std::optional<std::string> thread;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"its room", summary.id, std::nullopt, true},
      {"its thread", std::nullopt, "t1", true},
      {"another room of its thread", Uuid::random(), "t1", true},
      {"another room and thread", Uuid::random(), "t2", false},
      {"another thread", std::nullopt, "t2", false},
      {"neither room nor thread", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatApproval approval;
    approval.room = c.room;
    EXPECT_EQ(ProjectChatClient::approvalMatchesRoom(summary, approval, c.thread), c.matches);
  }
  const CachedRoomSummary unthreaded{.id = Uuid::random()};
  EXPECT_FALSE(ProjectChatClient::approvalMatchesRoom(unthreaded, ChatApproval{}, std::nullopt));
}

}  // namespace
}  // namespace hx::test
