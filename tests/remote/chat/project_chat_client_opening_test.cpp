// The selected chat's scope and approvals, opening chats by room, thread or
// project, new chats and worktree chats, local lines, and an open the
// computer never answers.

#include <gmock/gmock.h>

#include "remote/chatrooms/chat_room_rules.h"
#include "tests/remote/chat/chat_dispatch_fixture.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ChatClientOpeningTest : public ChatDispatchTest {
 protected:
  static std::vector<Uuid> ids(const std::vector<ChatApproval>& list) {
    std::vector<Uuid> out;
    for (const auto& a : list) out.push_back(a.id);
    return out;
  }
  void listProjects() {
    client->projects.set(
        {ChatChoice{.id = "/src/app", .name = "App"}, ChatChoice{.id = "/src/lib", .name = "Lib"}});
  }
  CachedChatHost savedIndex() const { return store().loadHost(kHost).value_or(CachedChatHost{}); }
};

TEST_F(ChatClientOpeningTest, ApprovalsBelongToTheSelectedChatByRoomOrByThread) {
  const CachedChatRoom shown = savedRoom("/src/app", "T1", {}, true);
  const ChatApproval byRoom{.id = Uuid::random(), .room = shown.id};
  const ChatApproval byThread{.id = Uuid::random(), .threadID = "T1"};
  const ChatApproval elsewhere{.id = Uuid::random(), .room = Uuid::random(), .threadID = "T2"};
  client->approvals.set({byRoom, elsewhere, byThread});

  EXPECT_THAT(ids(client->pendingApprovals().current()), ElementsAre(byRoom.id, byThread.id));
  EXPECT_THAT(ids(client->pendingApprovals().inOtherChats()), ElementsAre(elsewhere.id));
  EXPECT_THAT(client->pendingApprovals().forRoom(std::nullopt, std::nullopt), IsEmpty());
  EXPECT_THAT(client->pendingApprovals().forRoom(std::nullopt, ""), IsEmpty());
  // The room's thread is looked up when none is given.
  EXPECT_THAT(ids(client->pendingApprovals().forRoom(Uuid::random(), "T2")),
              ElementsAre(elsewhere.id));
  EXPECT_TRUE(client->pendingApprovals().has(shown.id, std::nullopt));
  EXPECT_FALSE(client->pendingApprovals().has(Uuid::random(), "T9"));
}

TEST_F(ChatClientOpeningTest, TheScopeNamesTheCacheWithoutALinkAndNothingWithoutEither) {
  EXPECT_EQ(client->workspaceScope(), std::nullopt);
  const CachedChatRoom shown = savedRoom("/src/app", "T1", {}, true);
  EXPECT_EQ(client->workspaceScope(),
            (ChatWorkspaceScope{.host = kHost, .project = "/src/app", .room = shown.id}));
  Access::storageHostID(*client).reset();
  EXPECT_EQ(client->currentHostID(), std::nullopt);
  EXPECT_EQ(client->workspaceScope(), std::nullopt);
}

TEST_F(ChatClientOpeningTest, AKnownThreadOpensItsSummarisedRoomElseOneUnderItsStableID) {
  client->roomRegistry().index().excludedThreadIDs = {"T-excluded"};
  // Offline an excluded thread comes back, but no room is made.
  client->opening().openChat("/src/app", std::nullopt, "T-excluded");
  EXPECT_EQ(client->notice.get(), "The computer is offline.");
  EXPECT_EQ(client->room.get(), std::nullopt);
  EXPECT_THAT(savedIndex().excludedThreadIDs, IsEmpty());

  goOnline();
  listProjects();
  const CachedRoomSummary summary = summarise("/src/app", "T-summary");
  client->syncCandidateNodes.set({CatalogProjectNode{
      .projectID = "/src/app",
      .sessions = {CatalogSessionSummary{
          .threadID = "T-listed", .title = "Listed", .updatedAtMs = 978307205000}}}});
  struct Case {
    std::string thread;
    Uuid room;
    std::string title;
    WallTime updatedAt;
  };
  for (const Case& c :
       {Case{"T-summary", summary.id, "Summary", WallTime::fromReferenceSeconds(100)},
        Case{"T-listed", client->roomRegistry().stableRoomID("/src/app", "T-listed"), "Listed",
             WallTime::fromReferenceSeconds(5)},
        Case{"T-new", client->roomRegistry().stableRoomID("/src/app", "T-new"), "App",
             ChatRooms::kDistantPast}}) {
    SCOPED_TRACE(c.thread);
    sent.clear();
    client->history.set({ChatChoice{.id = "x", .name = "old list"}});
    client->opening().openChat("/src/app", std::nullopt, c.thread);
    EXPECT_EQ(client->room.get(), c.room);
    EXPECT_EQ(client->thread.get(), c.thread);
    EXPECT_THAT(client->history.get(), IsEmpty());
    const auto held = client->roomRegistry().room(c.room);
    EXPECT_EQ(held->title, c.title);
    EXPECT_EQ(held->updatedAt, c.updatedAt);
    EXPECT_EQ(savedIndex().selected, c.room);
    // The open, then the history of the thread.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].kind, "open");
    EXPECT_EQ(sent[0].room, c.room);
    EXPECT_EQ(sent[0].project, "/src/app");
    EXPECT_EQ(sent[0].thread, c.thread);
    EXPECT_EQ(sent[1].kind, "syncThread");
    EXPECT_EQ(sent[1].room, c.room);
  }
}

TEST_F(ChatClientOpeningTest, ARoomNotHeldIsAskedForOnlineAndLeftAloneOffline) {
  const Uuid unknown = Uuid::random();
  client->opening().openChat("/src/app", unknown, std::nullopt);
  EXPECT_FALSE(Access::switching(*client));
  EXPECT_EQ(Access::pending(*client), std::nullopt);

  goOnline();
  client->opening().openChat(std::nullopt, unknown, "T1");
  EXPECT_TRUE(Access::switching(*client));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Access::pending(*client), sent[0].request);
  EXPECT_EQ(
      sent[0],
      (ChatPacket{.kind = "open", .request = sent[0].request, .room = unknown, .thread = "T1"}));
  EXPECT_EQ(client->room.get(), std::nullopt);

  // A held room is entered at once, ending the wait.
  const CachedChatRoom held = savedRoom("/src/app", "T2");
  client->opening().openChat(std::nullopt, held.id, std::nullopt);
  EXPECT_FALSE(Access::switching(*client));
  EXPECT_EQ(client->room.get(), held.id);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], (ChatPacket{.kind = "open",
                                 .request = sent[1].request,
                                 .room = held.id,
                                 .project = "/src/app",
                                 .thread = "T2"}));
  EXPECT_EQ(sent[2].kind, "syncThread");
}

TEST_F(ChatClientOpeningTest, ANewChatIsTitledByItsProjectAndCountsAsSyncedOnlyAfterTheFirstSync) {
  listProjects();
  client->opening().openChat("/src/app", std::nullopt, std::nullopt);
  EXPECT_EQ(client->roomRegistry().room(*client->room.get())->title, "App");
  EXPECT_THAT(savedIndex().syncedProjectIDs, IsEmpty());

  goOnline();
  client->roomRegistry().index().hasCompletedInitialSync = true;
  client->opening().openChat("/src/unlisted", std::nullopt, "");
  const Uuid made = *client->room.get();
  const auto stored = store().loadRoom(made, kHost);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "New chat");
  EXPECT_EQ(stored->thread, std::nullopt);
  EXPECT_THAT(savedIndex().syncedProjectIDs, ElementsAre("/src/unlisted"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0],
      (ChatPacket{
          .kind = "open", .request = sent[0].request, .room = made, .project = "/src/unlisted"}));
}

TEST_F(ChatClientOpeningTest, AnApprovalOpensItsRoomItsThreadsRoomOrItsThread) {
  goOnline();
  const CachedChatRoom held = savedRoom("/src/app", "T1");
  const CachedRoomSummary summary = summarise("/src/app", "T2");
  client->roomRegistry().index().hasCompletedInitialSync = true;
  struct Case {
    const char* name;
    ChatApproval approval;
    Uuid opened;
  };
  for (const Case& c :
       {Case{"held room", {.id = Uuid::random(), .room = held.id, .threadID = "T2"}, held.id},
        Case{"thread's summary", {.id = Uuid::random(), .threadID = "T2"}, summary.id},
        Case{"thread alone",
             {.id = Uuid::random(), .threadID = "T3", .projectID = "/src/lib"},
             client->roomRegistry().stableRoomID("/src/lib", "T3")}}) {
    SCOPED_TRACE(c.name);
    client->opening().openApprovalChat(c.approval);
    EXPECT_EQ(client->room.get(), c.opened);
  }
  EXPECT_THAT(savedIndex().syncedProjectIDs, ElementsAre("/src/lib"));
}

TEST_F(ChatClientOpeningTest, ActivityFollowsTheConnectionTheRoomsSettingsAndItsLines) {
  EXPECT_FALSE(client->hasActiveWork());
  goOnline();
  EXPECT_TRUE(client->hasActiveWork());
  client->ready.set(false);

  const CachedChatRoom shown = savedRoom("/src/app", "T1", {}, true);
  EXPECT_FALSE(client->turns().isCurrentTurnActive());
  client->roomSettings.set({{shown.id, ChatThreadLiveSettings{.activeTurnID = "turn"}}});
  EXPECT_TRUE(client->turns().isCurrentTurnActive());
  EXPECT_TRUE(client->hasActiveWork());
  client->roomSettings.set({{shown.id, ChatThreadLiveSettings{.activeTurnID = ""}}});
  ChatLine streaming = chatLine("assistant", "typing", 1);
  streaming.isStreaming = true;
  Access::appendLine(*client, {streaming}, shown.id);
  EXPECT_TRUE(client->turns().isCurrentTurnActive());

  client->queuedItems.set({{shown.id, {ChatQueuedSubmissionItem{.id = "q"}}}});
  EXPECT_EQ(client->turns().currentQueuedItems().size(), 1u);
}

TEST_F(ChatClientOpeningTest, NewChatGivesTheSelectedRoomAProjectsChatOrALocalOne) {
  // Without any project: a local room, saved and selected.
  const auto local = client->opening().newChat();
  ASSERT_TRUE(local);
  EXPECT_EQ(client->room.get(), local);
  EXPECT_EQ(store().loadRoom(*local, kHost)->title, "New chat");
  EXPECT_EQ(client->opening().newChat(), local);

  // With projects: the first one's new chat.
  client->room.set(std::nullopt);
  listProjects();
  const auto made = client->opening().newChat();
  ASSERT_TRUE(made);
  EXPECT_NE(made, local);
  EXPECT_EQ(client->project.get(), "/src/app");
}

TEST_F(ChatClientOpeningTest, AWorktreeChatIsTitledByItsBranchAndSendsTheBranchAsTyped) {
  listProjects();
  struct Case {
    std::string project;
    std::optional<std::string> branch;
    std::string title;
  };
  for (const Case& c :
       {Case{"/src/app", "  fix/login \n", "App · fix/login"},
        Case{"/src/app", std::nullopt, "App · Worktree"}, Case{"/src/app", " ", "App · Worktree"},
        Case{"/src/unknown", "main", "New chat · main"}}) {
    SCOPED_TRACE(c.title);
    // Offline: the room is made and entered, nothing is sent.
    client->opening().newWorktreeChat(c.project, c.branch);
    EXPECT_EQ(client->roomRegistry().room(*client->room.get())->title, c.title);
  }
  goOnline();
  client->opening().newWorktreeChat("/src/app", "  fix/login ");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (ChatPacket{.kind = "open",
                                 .request = sent[0].request,
                                 .room = client->room.get(),
                                 .project = "/src/app",
                                 .worktreeBranch = "  fix/login "}));
}

TEST_F(ChatClientOpeningTest, LocalLinesGoToTheGivenSelectedOrNewRoomWithoutDelivery) {
  goOnline();
  const auto room = client->sending().appendSystemLine("Copied.");
  ASSERT_TRUE(room);
  EXPECT_EQ(client->room.get(), room);
  ASSERT_EQ(client->lines->size(), 1u);
  const ChatLine& line = client->lines->front();
  EXPECT_EQ(line.role, "system");
  EXPECT_TRUE(line.isLocalOnly());
  EXPECT_EQ(line.delivery, std::nullopt);

  const Uuid lineID = Uuid::random();
  EXPECT_EQ(client->sending().appendLocalUserLine(lineID, "hello", std::nullopt,
                                                  ChatDeliveryState::sending),
            room);
  EXPECT_EQ(client->lines->back().id, lineID);
  EXPECT_EQ(client->lines->back().delivery, ChatDeliveryState::sending);
  EXPECT_EQ(client->lines->back().origin, MessageOrigin::client);
  EXPECT_EQ(storedLineCount(*room), 2);
  // A chat without a project is not asked of the computer.
  EXPECT_THAT(sentKinds(), IsEmpty());
}

TEST_F(ChatClientOpeningTest, AnOpenNeverAnsweredIsGivenUpAfterTwentySeconds) {
  goOnline();
  const Uuid unknown = Uuid::random();
  client->opening().openChat("/src/app", unknown, "T1");
  const Uuid request = *Access::pending(*client);
  wait(19.9);
  EXPECT_TRUE(Access::switching(*client));
  EXPECT_EQ(client->notice.get(), std::nullopt);
  wait(0.1);
  EXPECT_FALSE(Access::switching(*client));
  EXPECT_EQ(Access::pending(*client), std::nullopt);
  EXPECT_EQ(client->notice.get(), "Timed out. Try again.");

  ChatPacket late{.kind = "opened", .request = request};
  late.room = unknown;
  late.thread = "T1";
  client->handlePacket(late);
  EXPECT_EQ(client->room.get(), std::nullopt);
  EXPECT_EQ(client->roomRegistry().room(unknown), std::nullopt);
}

}  // namespace
}  // namespace hx::test
