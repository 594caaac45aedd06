#include "remote/chatviews/chat_history_scroll.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/manual_event_loop.h"
#include "remote/chatviews/chat_history_header.h"
#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

using Scroll = ChatHistoryScroll;

ChatLine scrollLine(std::string text) {
  return {.id = Uuid::random(), .role = "assistant", .text = std::move(text)};
}

// A scroll view 400 points high over 2000 points of content, its top `top`
// points below the content's top.
Scroll::Geometry at(double top) {
  return {.contentOffsetY = top, .contentHeight = 2000, .visibleMaxY = top + 400};
}

class ChatHistoryScrollTest : public ::testing::Test {
 protected:
  ChatHistoryScrollTest() {
    client->selectedRoom = Uuid::random();
    client->shownLines = {scrollLine("one"), scrollLine("two"), scrollLine("three")};
    scroll->onScroll = [this](const Scroll::ScrollTarget& target) { scrolled.push_back(target); };
  }

  // The list on screen, scrolled to its bottom, with the scroll it asked for
  // on appearing forgotten.
  void shown() {
    scroll->appear();
    scroll->geometryChanged(at(1600));
    scrolled.clear();
  }
  // A drag through the given distances from the top.
  void drag(std::vector<double> tops) {
    scroll->dragStarted();
    for (double top : tops) scroll->geometryChanged(at(top));
    scroll->dragEnded();
  }
  Scroll::ScrollTarget bottom() const { return {.id = "bottom", .anchor = Scroll::Anchor::bottom}; }

  ManualEventLoop loop;
  std::shared_ptr<test::FakeChatViewClient> client = std::make_shared<test::FakeChatViewClient>();
  std::unique_ptr<Scroll> scroll =
      std::make_unique<Scroll>(loop, Scroll::Fields{.chat = client, .bottomAnchor = "bottom"});
  std::vector<Scroll::ScrollTarget> scrolled;
};

TEST(ChatHistoryScrollEdgesTest, TheTopIsHeldWithin64AndTheBottomIsNearWithin44) {
  struct Case {
    Scroll::Geometry geometry;
    Scroll::Edges expected;
  };
  const std::vector<Case> cases = {
      {{.contentOffsetY = -200, .contentHeight = 2000, .visibleMaxY = 200}, {-64, false}},
      {{.contentOffsetY = 1000, .contentHeight = 2000, .visibleMaxY = 1400}, {64, false}},
      {{.contentOffsetY = 30.9, .contentInsetTop = 2, .contentHeight = 2000, .visibleMaxY = 400},
       {32, false}},
      {{.contentOffsetY = -30.9, .contentHeight = 2000, .visibleMaxY = 400}, {-30, false}},
      {{.contentOffsetY = 1556, .contentHeight = 2000, .visibleMaxY = 1956}, {64, true}},
      {{.contentOffsetY = 1555.5, .contentHeight = 2000, .visibleMaxY = 1955.5}, {64, false}},
      {{.contentOffsetY = 0, .contentHeight = 100, .visibleMaxY = 400}, {0, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Scroll::measureEdges(c.geometry), c.expected) << c.geometry.contentOffsetY;
  }
}

TEST_F(ChatHistoryScrollTest, NearTopFollowsTheMeasuredTop) {
  shown();
  scroll->geometryChanged(at(63));
  EXPECT_TRUE(scroll->nearTop());
  scroll->geometryChanged(at(64));
  EXPECT_FALSE(scroll->nearTop());
  scroll->geometryChanged(at(-200));
  EXPECT_TRUE(scroll->nearTop());
  scroll->geometryChanged(at(1000));
  EXPECT_FALSE(scroll->nearTop());
}

TEST_F(ChatHistoryScrollTest, ADragUpToTheTopAsksForOlderLinesOnce) {
  client->olderHistory = true;
  shown();
  drag({100, 60, 36});
  EXPECT_EQ(client->olderLoads, 0) << "not yet at 35";
  drag({36, 35, 20, 10});
  EXPECT_EQ(client->olderLoads, 1) << "once per drag";
  drag({20, 30});
  EXPECT_EQ(client->olderLoads, 1) << "moving down";
  drag({30, 25});
  EXPECT_EQ(client->olderLoads, 2) << "a new drag asks again";

  scroll->geometryChanged(at(100));
  scroll->geometryChanged(at(20));
  EXPECT_EQ(client->olderLoads, 2) << "moved without the person";
  client->olderHistory = false;
  drag({100, 20});
  EXPECT_EQ(client->olderLoads, 2) << "no older history";
}

TEST_F(ChatHistoryScrollTest, TheWheelScrollsAsThePersonFor150Milliseconds) {
  client->olderHistory = true;
  shown();
  scroll->geometryChanged(at(100));
  scroll->wheel();
  EXPECT_TRUE(scroll->userScrolling());
  scroll->geometryChanged(at(30));
  EXPECT_EQ(client->olderLoads, 1);
  loop.advance(Seconds(0.1));
  scroll->wheel();
  scroll->geometryChanged(at(10));
  EXPECT_EQ(client->olderLoads, 1) << "the same turn of the wheel";
  loop.advance(Seconds(0.149));
  EXPECT_TRUE(scroll->userScrolling());
  loop.advance(Seconds(0.001));
  EXPECT_FALSE(scroll->userScrolling());

  scroll->geometryChanged(at(100));
  scroll->wheel();
  scroll->geometryChanged(at(30));
  EXPECT_EQ(client->olderLoads, 2) << "a new turn";
  // A drag that outlasts the wheel's time is still the person's.
  scroll->dragStarted();
  loop.advance(Seconds(1));
  EXPECT_TRUE(scroll->userScrolling());
  scroll->dragEnded();
  EXPECT_FALSE(scroll->userScrolling());
}

TEST_F(ChatHistoryScrollTest, OlderLinesInFrontKeepTheOldFirstLineAtTheTopOnlyWhenItIsTheAnchor) {
  const Uuid oldFirst = client->shownLines.front().id;
  const ChatLine older = scrollLine("zero");
  struct Case {
    const char* name;
    double top;
    std::optional<Uuid> anchor;
    bool oldFirstStays;
    bool restores;
  };
  const std::vector<Case> cases = {
      {"near the top, the anchor", 10, oldFirst, true, true},
      {"not near the top", 64, oldFirst, true, false},
      {"the old first line is not the anchor", 10, Uuid::random(), true, false},
      {"no anchor", 10, std::nullopt, true, false},
      {"the old first line is gone", 10, oldFirst, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->shownLines = {scrollLine("one"), scrollLine("two")};
    client->shownLines.front().id = oldFirst;
    ChatHistoryScroll view(loop, {.chat = client, .bottomAnchor = "bottom"});
    std::vector<Scroll::ScrollTarget> asked;
    view.onScroll = [&](const Scroll::ScrollTarget& target) { asked.push_back(target); };
    view.appear();
    view.geometryChanged(at(300));
    view.geometryChanged(at(c.top));
    asked.clear();

    client->anchorID = c.anchor;
    std::vector<ChatLine> next = {older};
    if (c.oldFirstStays)
      next.insert(next.end(), client->shownLines.begin(), client->shownLines.end());
    else
      next.push_back(scrollLine("other"));
    // The last line stays, so the tail asks nothing.
    next.back() = client->shownLines.back();
    client->shownLines = next;
    client->announce();
    const std::vector<Scroll::ScrollTarget> restored = {
        {.id = oldFirst.toString(), .anchor = Scroll::Anchor::top}};
    EXPECT_EQ(asked, c.restores ? restored : std::vector<Scroll::ScrollTarget>{});
  }
}

TEST_F(ChatHistoryScrollTest, TheTailIsFollowedUntilThePersonScrollsAwayAndAgainOnRoomEntry) {
  shown();
  ChatLine streamed = client->shownLines.back();
  const auto stream = [&](const std::string& more) {
    streamed.text += more;
    client->shownLines.back() = streamed;
    client->announce();
  };
  stream(" and more");
  EXPECT_EQ(scrolled, std::vector<Scroll::ScrollTarget>{bottom()});

  drag({1600, 1200});
  EXPECT_FALSE(scroll->followingTail());
  scrolled.clear();
  stream(" and still more");
  client->shownLines.push_back(scrollLine("a new line"));
  client->announce();
  EXPECT_TRUE(scrolled.empty()) << "stays where the person left it";

  // Scrolling within the middle measures nothing new: no handler runs.
  scroll->wheel();
  scroll->geometryChanged(at(800));
  EXPECT_FALSE(scroll->followingTail());

  ++client->entryToken;
  client->announce();
  EXPECT_TRUE(scroll->followingTail());
  EXPECT_EQ(scrolled, std::vector<Scroll::ScrollTarget>{bottom()});
  scrolled.clear();
  stream(" after entering");
  EXPECT_EQ(scrolled, std::vector<Scroll::ScrollTarget>{bottom()});

  scrolled.clear();
  drag({800, 1556});
  EXPECT_TRUE(scroll->followingTail()) << "back at the bottom";
}

TEST_F(ChatHistoryScrollTest, WithoutABottomAnchorNothingScrollsToTheBottom) {
  ChatHistoryScroll view(loop, {.chat = client});
  view.onScroll = [this](const Scroll::ScrollTarget& target) { scrolled.push_back(target); };
  view.appear();
  ++client->entryToken;
  client->shownLines.push_back(scrollLine("new"));
  client->announce();
  EXPECT_TRUE(scrolled.empty());
}

TEST_F(ChatHistoryScrollTest, ItIsAHistoryViewOfTheClientWhileOnScreen) {
  scroll->appear();
  EXPECT_EQ(scrolled, std::vector<Scroll::ScrollTarget>{bottom()});
  EXPECT_EQ(client->historyViews, std::set<Uuid>{scroll->viewID()});
  scroll->disappear();
  EXPECT_TRUE(client->historyViews.empty());
  scrolled.clear();
  client->shownLines.push_back(scrollLine("while away"));
  client->announce();
  EXPECT_TRUE(scrolled.empty()) << "reads the client only on screen";

  scroll->appear();
  const std::string id = scroll->viewID().toString();
  EXPECT_EQ(client->historyViewEvents,
            (std::vector<std::string>{"register " + id, "unregister " + id, "register " + id}));
}

TEST(ChatHistoryHeaderTest, LoadOlderShowsWithARoomThatHasOlderHistory) {
  auto client = std::make_shared<test::FakeChatViewClient>();
  ChatHistoryHeader header(client);
  int changes = 0;
  header.onChange = [&] { ++changes; };
  client->olderHistory = true;
  client->announce();
  EXPECT_FALSE(header.showsLoadOlder()) << "no room";
  EXPECT_EQ(changes, 1);
  client->selectedRoom = Uuid::random();
  EXPECT_TRUE(header.showsLoadOlder());
  header.loadOlder();
  EXPECT_EQ(client->olderLoads, 1);
  EXPECT_TRUE(header.showsLoadOlder()) << "until the client has no more";
  client->olderHistory = false;
  EXPECT_FALSE(header.showsLoadOlder());
}

}  // namespace
}  // namespace hx
