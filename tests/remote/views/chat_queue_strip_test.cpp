#include "remote/chatviews/chat_queue_strip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/chatviews/chat_thread_goal_banner.h"

namespace hx {
namespace {

std::vector<ChatQueuedSubmissionItem> queuedItems(std::vector<std::string> texts) {
  std::vector<ChatQueuedSubmissionItem> items;
  for (const std::string& text : texts) {
    items.push_back({.id = "q-" + text, .clientMessageID = "c-" + text, .text = text});
  }
  return items;
}

TEST(ChatQueueStripTest, OneItemIsCountedAndNumberedWithoutMoveUp) {
  const ChatQueueStripView strip{.items = queuedItems({"first"}), .onMoveUp = [](std::size_t) {}};
  const ChatQueueStripState state = strip.state();
  EXPECT_EQ(state.header, "Queued (1)");
  ASSERT_EQ(state.rows.size(), 1u);
  EXPECT_EQ(state.rows[0], (ChatQueueStripRow{.id = "q-first", .number = "1.", .text = "first"}));
  EXPECT_EQ(ChatQueueStripView{}.state(), ChatQueueStripState{});
}

TEST(ChatQueueStripTest, EveryRowButTheFirstMovesUpOnlyWithTheClosure) {
  std::vector<std::size_t> moved;
  ChatQueueStripView strip{.items = queuedItems({"a", "b", "c"})};
  for (const ChatQueueStripRow& row : strip.state().rows) EXPECT_FALSE(row.movesUp) << row.id;
  strip.moveUp(2);
  EXPECT_TRUE(moved.empty());

  strip.onMoveUp = [&](std::size_t index) { moved.push_back(index); };
  const ChatQueueStripState state = strip.state();
  std::vector<bool> movesUp;
  for (const ChatQueueStripRow& row : state.rows) movesUp.push_back(row.movesUp);
  EXPECT_EQ(movesUp, (std::vector<bool>{false, true, true}));
  strip.moveUp(2);
  strip.moveUp(0);
  EXPECT_EQ(moved, (std::vector<std::size_t>{2}));
}

TEST(ChatQueueStripTest, RemovingTheFirstRenumbersTheRowsByTheirIds) {
  std::vector<std::string> removed;
  ChatQueueStripView strip{
      .items = queuedItems({"a", "b", "c"}),
      .onDeleteItem = [&](const ChatQueuedSubmissionItem& item) { removed.push_back(item.id); },
      .onMoveUp = [](std::size_t) {}};
  strip.remove(0);
  EXPECT_EQ(removed, (std::vector<std::string>{"q-a"}));

  // The screen answers with the queue without it.
  strip.items.erase(strip.items.begin());
  const ChatQueueStripState state = strip.state();
  EXPECT_EQ(state.header, "Queued (2)");
  ASSERT_EQ(state.rows.size(), 2u);
  EXPECT_EQ(state.rows[0], (ChatQueueStripRow{.id = "q-b", .number = "1.", .text = "b"}));
  EXPECT_EQ(state.rows[1],
            (ChatQueueStripRow{.id = "q-c", .number = "2.", .text = "c", .movesUp = true}));
}

TEST(ChatThreadGoalBannerTest, ShowsOnlyWhatItsFieldsAndClosuresOffer) {
  const auto action = [] {};
  struct Case {
    const char* name;
    ChatThreadGoalBanner banner;
    ChatThreadGoalBannerState expected;
  };
  const std::vector<Case> cases = {
      {"plan mode off and no goal: background and divider only", {}, {}},
      {"plan mode without onExitPlan: the badge alone",
       {.isPlanMode = true, .onClearGoal = action},
       {.planBadge = true}},
      {"plan mode with onExitPlan",
       {.isPlanMode = true, .onExitPlan = action},
       {.planBadge = true, .exitPlan = true}},
      {"an empty status is not shown, no clear button without onClearGoal",
       {.goalText = "Ship it", .goalStatus = ""},
       {.goal = ChatThreadGoalLine{.text = "Ship it"}}},
      {"a goal with its status and clear button",
       {.goalText = "Ship it", .goalStatus = "active", .onClearGoal = action},
       {.goal = ChatThreadGoalLine{.text = "Ship it", .status = "active", .clears = true}}},
      {"an empty goal shows nothing of its status",
       {.goalStatus = "active", .onClearGoal = action},
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.banner.state(), c.expected) << c.name;
}

}  // namespace
}  // namespace hx
