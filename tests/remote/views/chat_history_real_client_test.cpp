// The history's scroll controller and the toast over the real chat client on
// a manual loop, with its real history store: what the views ask for is what
// the client does.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "remote/chatviews/chat_history_scroll.h"
#include "remote/chatviews/chat_toast_modifier.h"
#include "remote/chatviews/project_chat_view_client.h"
#include "tests/remote/chat/chat_dispatch_fixture.h"

namespace hx::test {
namespace {

class ChatHistoryRealClientTest : public ChatDispatchTest {
 protected:
  void SetUp() override {
    ChatDispatchTest::SetUp();
    views = std::make_shared<ProjectChatViewClient>(client);
    client->onChange = [this] {
      ++changes;
      views->clientChanged();
    };
  }

  // A room of 35 lines, all in the store and the newest 20 shown.
  CachedChatRoom shownRoom() { return savedRoom("/src/app", "T1", numbered(35), true); }
  static ChatHistoryScroll::Geometry at(double top) {
    return {.contentOffsetY = top, .contentHeight = 2000, .visibleMaxY = top + 400};
  }

  std::shared_ptr<ProjectChatViewClient> views;
};

TEST_F(ChatHistoryRealClientTest, ADragToTheTopGetsTheStoresOlderPageAndKeepsTheReadLine) {
  const CachedChatRoom room = shownRoom();
  ChatHistoryScroll scroll(loop, {.chat = views, .bottomAnchor = "bottom"});
  std::vector<ChatHistoryScroll::ScrollTarget> scrolled;
  scroll.onScroll = [&](const ChatHistoryScroll::ScrollTarget& target) {
    scrolled.push_back(target);
  };
  scroll.appear();
  ASSERT_EQ(views->lineIDs().size(), 20u);
  ASSERT_TRUE(views->hasOlderHistory());
  const Uuid firstShown = views->lineIDs().front();
  scroll.geometryChanged(at(1600));
  scrolled.clear();

  scroll.dragStarted();
  scroll.geometryChanged(at(100));
  scroll.geometryChanged(at(35));
  scroll.geometryChanged(at(0));
  scroll.dragEnded();

  std::vector<Uuid> all;
  for (const ChatLine& line : room.lines) all.push_back(line.id);
  EXPECT_EQ(views->lineIDs(), all) << "the store's older page in front";
  EXPECT_FALSE(views->hasOlderHistory());
  EXPECT_EQ(views->historyAnchorID(), firstShown);
  EXPECT_EQ(scrolled,
            (std::vector<ChatHistoryScroll::ScrollTarget>{
                {.id = firstShown.toString(), .anchor = ChatHistoryScroll::Anchor::top}}));

  scroll.disappear();
  scroll.appear();
  EXPECT_EQ(views->lineIDs().size(), 20u) << "a history view coming back shows the room anew";
}

TEST_F(ChatHistoryRealClientTest, NewLinesAreFollowedUntilThePersonScrollsAwayAndRoomEntryReturns) {
  shownRoom();
  ChatHistoryScroll scroll(loop, {.chat = views, .bottomAnchor = "bottom"});
  int bottoms = 0;
  scroll.onScroll = [&](const ChatHistoryScroll::ScrollTarget& target) {
    if (target.anchor == ChatHistoryScroll::Anchor::bottom) ++bottoms;
  };
  scroll.appear();
  scroll.geometryChanged(at(1600));
  bottoms = 0;
  client->sending().appendSystemLine("Connected.");
  EXPECT_EQ(bottoms, 1);

  scroll.dragStarted();
  scroll.geometryChanged(at(900));
  scroll.dragEnded();
  client->sending().appendSystemLine("Still connected.");
  EXPECT_EQ(bottoms, 1) << "left where the person scrolled";
  client->window().reenterSelectedRoom();
  EXPECT_EQ(bottoms, 2);
  EXPECT_TRUE(scroll.followingTail());
}

TEST_F(ChatHistoryRealClientTest, TheConnectionsIdentityIsTheLinksPeerElseTheCachedHost) {
  EXPECT_EQ(views->connectionIdentity(), kHost);
  online();
  EXPECT_EQ(views->connectionIdentity(), mac.id());
}

TEST_F(ChatHistoryRealClientTest, AToastTheClientSetsClearsAfterTwoAndAHalfSeconds) {
  const CachedChatRoom room = shownRoom();
  ChatToastModifier toast(loop, views);
  breakStore(room.id);
  views->loadOlderHistory();
  mendStore(room.id);
  EXPECT_EQ(toast.message(), "Could not load chats.");
  loop.advance(Seconds(2.4));
  EXPECT_EQ(client->toast.get(), "Could not load chats.");
  loop.advance(Seconds(0.1));
  EXPECT_EQ(client->toast.get(), std::nullopt);
  EXPECT_EQ(toast.message(), std::nullopt);
}

}  // namespace
}  // namespace hx::test
