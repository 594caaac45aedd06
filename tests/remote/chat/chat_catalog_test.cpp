// The catalog's merge on its own, over a real rooms' registry in a temporary
// folder: which chats a complete catalog removes, and the person's rename
// against the computer's catalog and announcements.

#include "remote/chat/chat_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/remote/chat/chat_part_fixture.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ChatCatalogPartTest : public ChatPartTest {
 protected:
  ChatCatalogPartTest() {
    threadNamed = [this](const std::string& thread) { catalog.threadNamed(thread); };
    registry.index().hasCompletedInitialSync = true;
    registry.index().syncedProjectIDs = {"/a"};
  }

  // A complete "syncCatalog" of project /a, its threads with their titles.
  static ChatPacket catalogOf(std::vector<std::pair<std::string, std::string>> threads) {
    CatalogProjectNode node{.projectID = "/a", .name = "A"};
    for (auto& [thread, title] : threads) {
      node.sessions.push_back({.threadID = thread, .title = title, .updatedAtMs = 978307205000});
    }
    ChatPacket packet{.kind = "syncCatalog"};
    packet.catalogNodes = std::vector{node};
    packet.includeAll = false;
    packet.completeSessionCatalog = true;
    return packet;
  }
  const CachedRoomSummary* summaryOf(const std::string& thread) const {
    const auto& rooms = registry.index().rooms;
    const auto found = std::ranges::find(rooms, std::optional(thread), &CachedRoomSummary::thread);
    return found == rooms.end() ? nullptr : &*found;
  }

  std::function<void()> changed;
  Published<std::vector<ChatApproval>> approvalList{changed, {}};
  Published<std::vector<ChatChoice>> projects{changed, {}};
  Published<std::set<std::string>> running{changed, {}};
  Published<std::vector<CatalogProjectNode>> candidates{changed, {}};
  Published<std::optional<std::string>> toast{changed, std::nullopt};
  Published<bool> sheet{changed, false};
  Published<std::optional<Uuid>> room{changed, std::nullopt};
  ChatApprovals approvals{{.approvals = approvalList, .toast = toast},
                          {.ready = [] { return true; },
                           .send = [](const ChatPacket&) { return true; },
                           .room = [] { return std::nullopt; },
                           .thread = [] { return std::nullopt; },
                           .roomThread = [](const Uuid&) { return std::nullopt; }}};
  std::vector<Uuid> deleted;
  ChatCatalog catalog{registry,
                      approvals,
                      {.projects = projects,
                       .runningThreadIDs = running,
                       .syncCandidateNodes = candidates,
                       .toast = toast,
                       .showSyncSelectionSheet = sheet,
                       .room = room},
                      {.requestCatalog = [](bool) {},
                       .fullCatalogCame = [](const ChatPacket&, const auto&) {},
                       .changed = [](const std::optional<std::string>&) {},
                       .answered = [] {},
                       .deleteRoom =
                           [this](const Uuid& id) {
                             deleted.push_back(id);
                             registry.remove(id);
                           },
                       .historyShown = [] { return false; },
                       .refreshRoom = [](const Uuid&) {}}};
};

// The computer may read its catalog before it wrote a thread it just named
// for a chat: that chat stays through catalogs that leave the thread out
// until one has listed it, while a listed thread's chat goes at once.
TEST_F(ChatCatalogPartTest, AChatNamedBeforeAnyCatalogListedItsThreadStaysUntilOneHas) {
  const CachedChatRoom made{
      .id = Uuid::random(), .project = "/a", .title = "New", .thread = "T-new"};
  registry.mutate(made);
  catalog.onSyncCatalog(catalogOf({{"T-old", "Old"}, {"T-gone", "Gone"}}));
  ASSERT_NE(summaryOf("T-gone"), nullptr);
  EXPECT_THAT(deleted, IsEmpty());

  const Uuid gone = summaryOf("T-gone")->id;
  catalog.onSyncCatalog(catalogOf({{"T-old", "Old"}}));
  EXPECT_THAT(deleted, ElementsAre(gone));
  EXPECT_NE(summaryOf("T-new"), nullptr);

  catalog.onSyncCatalog(catalogOf({{"T-old", "Old"}, {"T-new", "New"}}));
  catalog.onSyncCatalog(catalogOf({{"T-old", "Old"}}));
  EXPECT_THAT(deleted, ElementsAre(gone, made.id));
}

// The computer's catalog may still list the title it had: the person's own
// title stays on the chat and in the catalog the sheet offers.
TEST_F(ChatCatalogPartTest, ARenamedThreadsTitleIsKeptUntilTheCatalogShowsIt) {
  catalog.onSyncCatalog(catalogOf({{"T1", "Old"}}));
  candidates.set(registry.index().catalogNodes);

  registry.index().pendingRenamedThreads["T1"] = "Mine";
  catalog.renameThread("T1", "Mine");
  EXPECT_EQ(candidates->front().sessions.front().title, "Mine");

  catalog.onSyncCatalog(catalogOf({{"T1", "Old"}}));
  EXPECT_EQ(summaryOf("T1")->title, "Mine");
  EXPECT_EQ(registry.index().catalogNodes.front().sessions.front().title, "Mine");
}

// The computer's rename settles the one asked here only when it gives the
// same title; the chat takes the computer's title either way.
TEST_F(ChatCatalogPartTest, TheComputersRenameSettlesOnlyTheTitleAskedHere) {
  for (const std::string announced : {"Mine", "Theirs"}) {
    SCOPED_TRACE(announced);
    catalog.onSyncCatalog(catalogOf({{"T1", "Old"}}));
    registry.index().pendingRenamedThreads["T1"] = "Mine";
    ChatPacket renamed{.kind = "threadRenamed"};
    renamed.thread = "T1";
    renamed.text = announced;
    catalog.onThreadRenamed(renamed);
    EXPECT_EQ(summaryOf("T1")->title, announced);
    EXPECT_EQ(registry.index().pendingRenamedThreads.contains("T1"), announced != "Mine");
  }
}

}  // namespace
}  // namespace hx::test
