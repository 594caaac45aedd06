#include "remote/app/remote_view_models.h"

#include <gtest/gtest.h>

namespace hx {
namespace {

TEST(RemoteViews, TheListShowsRowsTheListsErrorOrWhatToDoWithoutComputers) {
  const RemoteSnapshot two{
      .computers = {{"a", "Studio", "Paired", true}, {"b", "Laptop", "Pair again.", true}}};
  EXPECT_EQ(
      RemoteViews::computerList(two),
      (ComputerListView{.rows = {{"a", "Studio", "Paired"}, {"b", "Laptop", "Pair again."}}}));
  EXPECT_EQ(RemoteViews::computerList({}), (ComputerListView{.note = RemoteViews::kNoComputers}));
  RemoteSnapshot broken = two;
  broken.error = "authentication failure";
  EXPECT_EQ(RemoteViews::computerList(broken),
            (ComputerListView{.note = "authentication failure"}));
}

TEST(RemoteViews, EachComputerShowsItsLatestChatOnOneLine) {
  using D = ChatDeliveryState;
  struct Case {
    HostChatPreview preview;
    std::string expected;
  };
  for (const Case& c :
       {Case{{.text = "half written", .isDraft = true}, "Draft: half written"},
        Case{{.text = "sent", .isOutgoing = true, .delivery = D::delivered}, "You: sent"},
        Case{{.text = "on its way", .isOutgoing = true, .delivery = D::sending},
             "You: on its way \u00B7 Sending"},
        Case{{.text = "the answer"}, "the answer"}}) {
    EXPECT_EQ(RemoteViews::chatPreviewText(c.preview), c.expected);
  }
  RemoteSnapshot snapshot{
      .computers = {{"a", "Studio", "Paired", true}, {"b", "Laptop", "Paired", true}}};
  snapshot.computers[0].chatPreview = HostChatPreview{.text = "hi", .isDraft = true};
  const auto view = RemoteViews::computerList(snapshot);
  EXPECT_EQ(view.rows[0].preview, "Draft: hi");
  EXPECT_EQ(view.rows[1].preview, std::nullopt);
}

TEST(RemoteViews, TheDialogShowsOnlyTheEndOfItsOwnAttempt) {
  struct Case {
    PairingState pairing;
    bool waiting;
    PairingDialogView view;
  };
  const std::vector<Case> cases = {
      {{.busy = true}, true, {.busy = true}},
      {{.refusal = "Code expired."}, true, {.refusal = "Code expired."}},
      {{.pairedID = "a"}, true, {.done = true}},
      // A dialog opened afterwards shows nothing of an earlier attempt.
      {{.refusal = "Code expired."}, false, {}},
      {{.pairedID = "a"}, false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoteViews::pairingDialog(c.pairing, c.waiting), c.view);
  }
}

TEST(RemoteViews, PairTakesSomethingBesidesWhiteSpaceWhileNotBusy) {
  EXPECT_TRUE(RemoteViews::canSubmit("1234 5678", false));
  EXPECT_FALSE(RemoteViews::canSubmit("1234 5678", true));
  EXPECT_FALSE(RemoteViews::canSubmit(" \t\n", false));
  EXPECT_FALSE(RemoteViews::canSubmit("", false));
}

TEST(RemoteViews, TheChatWindowShowsTheChosenComputersStatusAndNoticeAndTakesFilesWhileReady) {
  RemoteSnapshot snapshot{.computers = {{"a", "Studio", "Connected", true}}};
  EXPECT_EQ(RemoteViews::chatWindow(snapshot),
            (ChatWindowView{.title = "Chat", .status = "Choose a computer"}));
  snapshot.chat = {
      .computerID = "a", .status = "Connected", .notice = "End the call first.", .ready = true};
  EXPECT_EQ(RemoteViews::chatWindow(snapshot), (ChatWindowView{.title = "Chat — Studio",
                                                               .status = "Connected",
                                                               .notice = "End the call first.",
                                                               .canAttach = true,
                                                               .call = {.canDial = true}}));
  // A chosen computer the list no longer has.
  snapshot.computers.clear();
  EXPECT_EQ(RemoteViews::chatWindow(snapshot).title, "Chat");
}

// One call at a time: a call is placed only on an open channel without a
// current call, and the current one can always be hung up.
TEST(RemoteViews, TheCallControlsFollowTheCurrentCall) {
  const Uuid call = Uuid::random();
  const struct {
    bool ready;
    std::optional<Uuid> call;
    std::string state;
    ChatCallView expected;
  } cases[] = {
      {true, std::nullopt, "", {.canDial = true}},
      {false, std::nullopt, "", {}},
      {true, call, "Calling…", {.state = "Calling…", .canHangUp = true}},
      {false, call, "In call", {.state = "In call", .canHangUp = true}},
  };
  for (const auto& c : cases) {
    RemoteSnapshot snapshot;
    snapshot.chat = {.ready = c.ready, .callID = c.call, .callState = c.state};
    EXPECT_EQ(RemoteViews::chatWindow(snapshot).call, c.expected) << c.state << " " << c.ready;
  }
}

TEST(RemoteViews, ADisabledGitSaysWhy) {
  struct Case {
    const char* name;
    ChatSnapshot chat;
    std::optional<std::string> hint;
  };
  const Case cases[] = {
      {"available", {.ready = true, .gitAvailable = true}, std::nullopt},
      {"not connected", {.ready = false}, RemoteViews::kGitNeedsConnection},
      {"no project chat", {.ready = true}, RemoteViews::kGitNeedsChat},
      {"no Codex on the computer", {.ready = true, .codexMissing = true}, std::string(ComputerWording::codexMissing)},
  };
  for (const Case& c : cases) EXPECT_EQ(RemoteViews::gitHint(c.chat), c.hint) << c.name;
}

}  // namespace
}  // namespace hx
