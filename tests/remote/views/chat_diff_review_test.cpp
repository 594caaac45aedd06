// The diff viewer's line comments and source preview on a manual loop, with
// the client played by hand.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/manual_event_loop.h"
#include "remote/gitviews/chat_diff_content.h"
#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

using Line = GitDiffDocument::Line;
using LineKind = GitDiffDocument::LineKind;

// src/a.c: a hunk from old line 7 and new line 9 with a context line, a
// deleted old line 8 and an added new line 10 whose text has blanks at both
// ends, then git's note on the missing final line feed (a meta line).
const std::string reviewPatch =
    "diff --git a/src/a.c b/src/a.c\n--- a/src/a.c\n+++ b/src/a.c\n"
    "@@ -7,2 +9,2 @@\n int keep;\n-int gone;\n+  int fresh;  \n"
    "\\ No newline at end of file\n";

class ChatDiffReviewTest : public ::testing::Test {
 protected:
  std::shared_ptr<ChatDiffContent> make(std::string patch = reviewPatch, bool withClient = true) {
    auto content = ChatDiffContent::create(loop, {.patch = std::move(patch),
                                                  .chat = withClient ? client : nullptr,
                                                  .onReviewSent = [this] { ++reviewsSent; }});
    content->onChange = [this] { ++changes; };
    return content;
  }
  void settle() { loop.advance(Seconds(0)); }
  // The first line of `kind` in the section at `path`.
  static const Line& lineOf(const ChatDiffContent& content, const std::string& path,
                            LineKind kind) {
    for (const auto& section : content.document().files) {
      if (section.path != path) continue;
      for (const Line& line : section.lines) {
        if (line.kind == kind) return line;
      }
    }
    throw std::runtime_error("no such line in " + path);
  }
  // A comment with `text` on the line of `kind` in src/a.c.
  void comment(ChatDiffContent& content, LineKind kind, const std::string& text) {
    content.startComment(lineOf(content, "src/a.c", kind), "src/a.c");
    content.setAnnotationText(text);
    content.addComment(*content.annotationDraft());
  }

  ManualEventLoop loop;
  std::shared_ptr<test::FakeChatViewClient> client = [] {
    auto fake = std::make_shared<test::FakeChatViewClient>();
    fake->scope = ChatWorkspaceScope{"host", "project", Uuid::random()};
    return fake;
  }();
  int changes = 0;
  int reviewsSent = 0;
};

TEST_F(ChatDiffReviewTest, ADraftIsAnchoredOnTheNewSideElseTheOld) {
  struct Case {
    LineKind kind;
    std::int64_t number;
    std::string snippet;
  };
  auto content = make();
  for (const Case& c :
       {Case{LineKind::context, 9, "int keep;"}, Case{LineKind::deletion, 8, "int gone;"},
        Case{LineKind::addition, 10, "  int fresh;  "}}) {
    content->startComment(lineOf(*content, "src/a.c", c.kind), "src/a.c");
    const auto& draft = content->annotationDraft();
    ASSERT_TRUE(draft) << c.number;
    EXPECT_EQ(draft->filePath, "src/a.c");
    EXPECT_EQ(draft->lineNumber, c.number);
    EXPECT_EQ(draft->snippet, c.snippet);
    EXPECT_EQ(draft->location(), "src/a.c:L" + std::to_string(c.number));
    EXPECT_EQ(content->state().annotationDraft, draft);
  }
}

TEST_F(ChatDiffReviewTest, MetaLinesHunkHeadersAndAViewerWithoutClientTakeNoComments) {
  struct Case {
    const char* name;
    bool withClient;
    std::string path;
    LineKind kind;
    bool commentable;
  };
  for (const Case& c : {
           Case{"context", true, "src/a.c", LineKind::context, true},
           Case{"hunk header", true, "src/a.c", LineKind::hunkHeader, false},
           Case{"meta", true, "src/a.c", LineKind::meta, false},
           Case{"no client", false, "src/a.c", LineKind::addition, false},
       }) {
    auto content = make(reviewPatch, c.withClient);
    const Line& line = lineOf(*content, c.path, c.kind);
    EXPECT_EQ(content->isCommentable(line), c.commentable) << c.name;
    content->startComment(line, c.path);
    EXPECT_EQ(content->annotationDraft().has_value(), c.commentable) << c.name;
    const ChatDiffViewState state = content->state();
    EXPECT_EQ(state.commenting, c.withClient) << c.name;
    EXPECT_FALSE(state.reviewStrip) << c.name;
  }
  // A tap names its line by card and id: the same rule.
  auto content = make();
  const ChatDiffCard card = content->state().cards[0];
  content->startComment(card.id, lineOf(*content, "src/a.c", LineKind::hunkHeader).id);
  EXPECT_FALSE(content->annotationDraft());
  content->startComment(card.id, lineOf(*content, "src/a.c", LineKind::context).id);
  ASSERT_TRUE(content->annotationDraft());
  EXPECT_EQ(content->annotationDraft()->lineNumber, 9);
}

TEST_F(ChatDiffReviewTest, CommentsShowUnderEveryRowOfTheirPathAndNumber) {
  auto content = make();
  comment(*content, LineKind::context, "first");
  comment(*content, LineKind::context, "second");
  const auto& comments = content->comments();
  ASSERT_EQ(comments.size(), 2u);
  const Line& context = lineOf(*content, "src/a.c", LineKind::context);
  auto under = ChatDiffContent::rowComments(comments, "src/a.c", context);
  ASSERT_EQ(under.size(), 2u);
  EXPECT_EQ(under[0]->comment, "first");
  EXPECT_EQ(under[1]->comment, "second");
  EXPECT_EQ(under[0]->startLine, 9);
  EXPECT_EQ(under[0]->endLine, 9);
  EXPECT_EQ(content->state().reviewStrip->count, "2 comments");

  content->removeComment(comments[0].id);
  under = ChatDiffContent::rowComments(content->comments(), "src/a.c", context);
  ASSERT_EQ(under.size(), 1u);
  EXPECT_EQ(under[0]->comment, "second");
  EXPECT_EQ(content->state().reviewStrip->count, "1 comments");

  // Old line 10, deleted, shows under new line 10 of the same file only.
  content->clearComments();
  content->setPatch(
      "diff --git a/src/a.c b/src/a.c\n--- a/src/a.c\n+++ b/src/a.c\n"
      "@@ -10,1 +10,1 @@\n-old ten\n+new ten\n"
      "diff --git a/src/b.c b/src/b.c\n--- a/src/b.c\n+++ b/src/b.c\n"
      "@@ -10,1 +10,1 @@\n-b old\n+b new\n");
  comment(*content, LineKind::deletion, "on the old side");
  EXPECT_EQ(ChatDiffContent::rowComments(content->comments(), "src/a.c",
                                         lineOf(*content, "src/a.c", LineKind::addition))
                .size(),
            1u);
  EXPECT_TRUE(ChatDiffContent::rowComments(content->comments(), "src/b.c",
                                           lineOf(*content, "src/b.c", LineKind::addition))
                  .empty());
  // A new patch keeps the comments.
  content->setPatch(reviewPatch);
  EXPECT_EQ(content->comments().size(), 1u);
}

TEST_F(ChatDiffReviewTest, TheEditorsTextIsTrimmedAtBothEndsOnly) {
  struct Case {
    std::string typed;
    std::optional<std::string> stored;
  };
  for (const Case& c :
       {Case{"", std::nullopt}, Case{"  \n\t\n  ", std::nullopt},
        Case{"\n\n  rename this\n\n  and that  \n\n", "rename this\n\n  and that"}}) {
    auto content = make();
    content->startComment(lineOf(*content, "src/a.c", LineKind::context), "src/a.c");
    content->setAnnotationText(c.typed);
    EXPECT_EQ(content->state().canAddComment, c.stored.has_value()) << c.typed;
    content->addComment(*content->annotationDraft());
    if (!c.stored) {
      EXPECT_TRUE(content->comments().empty());
      EXPECT_TRUE(content->annotationDraft()) << "the editor stays open";
      continue;
    }
    ASSERT_EQ(content->comments().size(), 1u);
    EXPECT_EQ(content->comments()[0].comment, *c.stored);
    EXPECT_FALSE(content->annotationDraft());
    EXPECT_EQ(content->annotationText(), "");
  }
}

TEST_F(ChatDiffReviewTest, ADismissedEditorKeepsItsTextUntilTheNextCommentStarts) {
  auto content = make();
  const Line& line = lineOf(*content, "src/a.c", LineKind::context);
  content->startComment(line, "src/a.c");
  content->setAnnotationText("half typed");
  content->dismissComment();
  EXPECT_FALSE(content->annotationDraft());
  EXPECT_EQ(content->annotationText(), "half typed");
  content->startComment(line, "src/a.c");
  EXPECT_EQ(content->annotationText(), "");
  content->setAnnotationText("again");
  content->cancelComment();
  EXPECT_FALSE(content->annotationDraft());
  EXPECT_EQ(content->annotationText(), "");
}

TEST_F(ChatDiffReviewTest, SendGivesOnePromptKeepsTheDraftAndEmptiesTheList) {
  auto content = make();
  comment(*content, LineKind::context, "keep it");
  comment(*content, LineKind::deletion, "why gone?");
  // A line whose text is empty gives no code block.
  content->startComment(Line{.id = 99, .kind = LineKind::addition, .newLineNumber = 12}, "src/a.c");
  content->setAnnotationText("fill this");
  content->addComment(*content->annotationDraft());
  ASSERT_EQ(content->state().reviewStrip,
            (ChatDiffReviewStrip{"3 comments", "Send to Codex", true}));

  content->sendReview();
  ASSERT_EQ(client->sent.size(), 1u);
  EXPECT_EQ(client->sent[0].text,
            "Apply these line-level review comments to the workspace:\n\n"
            "1. `src/a.c` (L9)\nComment: keep it\nCode:\n```\nint keep;\n```\n\n"
            "2. `src/a.c` (L8)\nComment: why gone?\nCode:\n```\nint gone;\n```\n\n"
            "3. `src/a.c` (L12)\nComment: fill this");
  EXPECT_TRUE(client->sent[0].keepDraft);
  EXPECT_TRUE(content->comments().empty());
  EXPECT_FALSE(content->state().reviewStrip);
  EXPECT_EQ(reviewsSent, 1);
}

TEST_F(ChatDiffReviewTest, OfflineSendIsDisabledWhileCommentsCanStillBeAddedAndCleared) {
  client->isReady = false;
  auto content = make();
  comment(*content, LineKind::context, "later");
  ASSERT_EQ(content->comments().size(), 1u);
  ASSERT_TRUE(content->state().reviewStrip);
  EXPECT_FALSE(content->state().reviewStrip->canSend);
  content->sendReview();
  EXPECT_TRUE(client->sent.empty());
  EXPECT_EQ(content->comments().size(), 1u);
  content->clearComments();
  EXPECT_TRUE(content->comments().empty());
  EXPECT_EQ(reviewsSent, 0);
}

TEST_F(ChatDiffReviewTest, ARefusedReviewKeepsTheCommentsAndSaysWhy) {
  struct Case {
    const char* name;
    std::size_t waiting;
    bool takesTexts;
    std::size_t commentBytes;
    std::string detail;
  };
  for (const Case& c : {
           Case{"32 waiting", 32, true, 10, "Waiting to send."},
           Case{"over the host's limit", 0, true, 16000, "Review too long to send."},
           Case{"refused without a notice", 0, false, 10, "Not sent. Try again."},
       }) {
    client->waiting = c.waiting;
    client->takesTexts = c.takesTexts;
    client->clientNotice.reset();
    auto content = make();
    comment(*content, LineKind::context, std::string(c.commentBytes, 'x'));
    content->sendReview();
    EXPECT_TRUE(client->sent.empty()) << c.name;
    EXPECT_EQ(content->comments().size(), 1u) << c.name;
    ASSERT_TRUE(content->state().reviewStrip) << c.name;
    EXPECT_EQ(content->state().reviewStrip->detail, c.detail) << c.name;
    EXPECT_EQ(reviewsSent, 0) << c.name;
    // A change of the list puts the strip's own line back.
    comment(*content, LineKind::addition, "more");
    EXPECT_EQ(content->state().reviewStrip->detail, "Send to Codex") << c.name;
  }
}

TEST_F(ChatDiffReviewTest, PreviewRowsSplitAtEveryLineFeed) {
  struct Case {
    std::string content;
    std::vector<std::string> rows;
  };
  for (const Case& c :
       {Case{"", {" "}}, Case{"a\nb\n", {"a", "b", " "}}, Case{"a\n\n  b", {"a", " ", "  b"}}}) {
    EXPECT_EQ((ChatDiffSourceFilePreview{.content = c.content}.rows()), c.rows) << c.content;
  }
}

TEST_F(ChatDiffReviewTest, SourceAnswersOpenReplaceOrExplainThePreview) {
  auto content = make();
  content->loadSource("src/a.c");
  settle();
  content->loadSource("src/b.c");
  settle();
  ASSERT_EQ(client->calls.size(), 2u);
  const GitOperationRequest& asked = client->calls[0].request;
  EXPECT_EQ(asked.action, GitOperationRequest::Action::readFile);
  EXPECT_EQ(asked.path, "src/a.c");
  EXPECT_FALSE(asked.staged);

  // A's answer: the host's own path titles it, B keeps its spinner.
  client->answer(0, GitOperationResult{.filePath = "src/moved/a2.c", .fileContent = "a\nb\n"});
  settle();
  auto preview = content->state().sourcePreview;
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->title(), "a2.c");
  EXPECT_EQ(preview->rows().size(), 3u);
  EXPECT_EQ(content->loadingFilePath(), "src/b.c");

  // B's answer without path or text replaces it.
  client->answer(1, GitOperationResult{});
  settle();
  const auto replaced = content->state().sourcePreview;
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->id, preview->id);
  EXPECT_EQ(replaced->path, "src/b.c");
  EXPECT_EQ(replaced->content, "");
  EXPECT_FALSE(content->loadingFilePath());

  content->closeSourcePreview();
  content->loadSource("src/c.c");
  settle();
  client->fail(2, "Open Git again.");
  settle();
  EXPECT_FALSE(content->state().sourcePreview);
  EXPECT_EQ(content->state().actionNotice, "Couldn't read file: Open Git again.");
}

}  // namespace
}  // namespace hx
