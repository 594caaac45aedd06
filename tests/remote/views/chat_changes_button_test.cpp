// The changes card and its sheet on a manual loop, with the client played by
// hand.

#include "remote/chatviews/chat_changes_button.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/runtime/manual_event_loop.h"
#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

// `files` files named dir/fN.c, the Nth adding N lines and removing one.
std::string changeSet(int files) {
  std::string text;
  for (int n = 1; n <= files; ++n) {
    const std::string path = "dir/f" + std::to_string(n) + ".c";
    text += "diff --git a/" + path + " b/" + path + "\n--- a/" + path + "\n+++ b/" + path + "\n";
    text += "@@ -1,1 +1," + std::to_string(n) + " @@\n-old\n";
    for (int i = 0; i < n; ++i) text += "+new " + std::to_string(i) + "\n";
  }
  return text;
}

class ChatChangesButtonTest : public ::testing::Test {
 protected:
  std::shared_ptr<ChatChangesButton> make(std::string text,
                                          std::function<bool()> onBeforeOpen = {}) {
    auto button = ChatChangesButton::create(
        loop, {.line = ChatLine{.id = Uuid::random(), .role = "changes", .text = std::move(text)},
               .chat = client,
               .onBeforeOpen = std::move(onBeforeOpen)});
    button->onChange = [this] { ++changes; };
    return button;
  }

  ManualEventLoop loop;
  std::shared_ptr<test::FakeChatViewClient> client = [] {
    auto fake = std::make_shared<test::FakeChatViewClient>();
    fake->scope = ChatWorkspaceScope{"host", "project", Uuid::random()};
    return fake;
  }();
  int changes = 0;
};

TEST_F(ChatChangesButtonTest, TheCardListsTheFirstFourFilesAndCountsThemAll) {
  struct Case {
    int files;
    std::size_t rows;
    std::optional<std::string> more;
    std::vector<DiffCountLabel> totals;
  };
  for (const Case& c : {
           Case{6, 4, "+2 more", diffCountLabels(21, 6)},
           Case{4, 4, std::nullopt, diffCountLabels(10, 4)},
           Case{0, 0, std::nullopt, {{"+0", chatGitGreen}}},
       }) {
    const ChatChangesButtonState state = make(changeSet(c.files))->state();
    EXPECT_EQ(state.files.size(), c.rows) << c.files;
    EXPECT_EQ(state.moreText, c.more) << c.files;
    EXPECT_EQ(state.totals, c.totals) << c.files;
    EXPECT_FALSE(state.opened);
    EXPECT_TRUE(state.wrapLines);
    if (c.rows == 0) continue;
    EXPECT_EQ(state.files[0].fileName, "f1.c");
    EXPECT_EQ(state.files[3].fileName, "f4.c");
    EXPECT_EQ(state.files[3].counts, diffCountLabels(4, 1));
  }
}

TEST_F(ChatChangesButtonTest, OpeningAsksFirstAndMakesAFreshViewerEachTime) {
  bool allow = false;
  int asked = 0;
  auto button = make(changeSet(2), [&] {
    ++asked;
    return allow;
  });
  button->open();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(button->state().opened);
  EXPECT_FALSE(button->viewer());

  allow = true;
  button->open();
  ASSERT_TRUE(button->state().opened);
  const auto first = button->viewer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->patch(), changeSet(2));
  EXPECT_FALSE(first->state().cards.empty());
  // Pending comments go with the sheet.
  const auto& line = first->document().files[0].lines[1];
  first->startComment(line, "dir/f1.c");
  first->setAnnotationText("unsent");
  first->addComment(*first->annotationDraft());
  ASSERT_EQ(first->comments().size(), 1u);
  button->close();
  EXPECT_FALSE(button->state().opened);

  button->open();
  ASSERT_TRUE(button->viewer());
  EXPECT_NE(button->viewer(), first);
  EXPECT_TRUE(button->viewer()->comments().empty());
}

TEST_F(ChatChangesButtonTest, HorizontalScrollingSurvivesClosing) {
  auto button = make(changeSet(1));
  button->open();
  button->toggleWrapLines();
  EXPECT_FALSE(button->viewer()->state().wrapLines);
  button->close();
  EXPECT_FALSE(button->state().wrapLines);
  button->open();
  EXPECT_FALSE(button->viewer()->state().wrapLines);
}

TEST_F(ChatChangesButtonTest, AnOpenSheetRedrawsWhenTheConnectionChanges) {
  auto button = make(changeSet(1));
  client->announce();
  EXPECT_EQ(changes, 0);
  button->open();
  const auto viewer = button->viewer();
  viewer->startComment(viewer->document().files[0].lines[2], "dir/f1.c");
  viewer->setAnnotationText("later");
  viewer->addComment(*viewer->annotationDraft());
  const int before = changes;
  client->isReady = false;
  client->announce();
  EXPECT_EQ(changes, before + 1);
  EXPECT_FALSE(viewer->state().reviewStrip->canSend);
  // A closed sheet no longer follows the client.
  button->close();
  const int closed = changes;
  client->announce();
  EXPECT_EQ(changes, closed);
}

TEST_F(ChatChangesButtonTest, SendingTheCommentsClosesTheSheet) {
  auto button = make(changeSet(1));
  button->open();
  const auto viewer = button->viewer();
  viewer->startComment(viewer->document().files[0].lines[2], "dir/f1.c");
  viewer->setAnnotationText("make it two");
  viewer->addComment(*viewer->annotationDraft());
  viewer->sendReview();
  ASSERT_EQ(client->sent.size(), 1u);
  EXPECT_FALSE(button->state().opened);
  EXPECT_FALSE(button->viewer());

  // With the outbox full the sheet stays open and says why.
  client->waiting = ChatOutbox::kLimit;
  button->open();
  const auto second = button->viewer();
  second->startComment(second->document().files[0].lines[2], "dir/f1.c");
  second->setAnnotationText("again");
  second->addComment(*second->annotationDraft());
  second->sendReview();
  EXPECT_TRUE(button->state().opened);
  EXPECT_EQ(second->comments().size(), 1u);
  EXPECT_EQ(second->state().reviewStrip->detail, "Waiting to send.");
}

}  // namespace
}  // namespace hx
