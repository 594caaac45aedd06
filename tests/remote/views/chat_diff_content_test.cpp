#include "remote/gitviews/chat_diff_content.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/git/chat_patch.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

using Tools = ChatDiffCard::Tools;

// A file's diff with `added` new and `removed` old lines; a mode change when
// both are 0.
std::string filePatch(const std::string& path, int added, int removed,
                      const std::string& word = "line") {
  std::string text = "diff --git a/" + path + " b/" + path + "\n";
  if (added == 0 && removed == 0) return text + "old mode 100644\nnew mode 100755\n";
  text += "--- a/" + path + "\n+++ b/" + path + "\n";
  text += "@@ -1," + std::to_string(removed) + " +1," + std::to_string(added) + " @@\n";
  for (int i = 0; i < removed; ++i) text += "-old " + word + " " + std::to_string(i) + "\n";
  for (int i = 0; i < added; ++i) text += "+new " + word + " " + std::to_string(i) + "\n";
  return text;
}

std::string eightFiles() {
  std::string text;
  for (int i = 1; i <= 8; ++i) text += filePatch("src/f" + std::to_string(i) + ".c", 1, 1);
  return text;
}

class ChatDiffContentTest : public ::testing::Test {
 protected:
  std::shared_ptr<ChatDiffContent> make(std::string patch, ChatDiffContent::Fields fields = {}) {
    fields.patch = std::move(patch);
    if (!fields.chat && useClient) fields.chat = client;
    auto content = ChatDiffContent::create(loop, std::move(fields));
    content->onChange = [this] { ++changes; };
    return content;
  }
  void settle() { loop.advance(Seconds(0)); }
  static std::vector<bool> expansion(const ChatDiffViewState& state) {
    std::vector<bool> result;
    for (const auto& card : state.cards) result.push_back(card.expanded);
    return result;
  }
  static const ChatDiffCard& cardFor(const ChatDiffViewState& state, const std::string& path) {
    for (const auto& card : state.cards) {
      if (card.section->path == path) return card;
    }
    throw std::runtime_error("no card for " + path);
  }

  ManualEventLoop loop;
  ChatWorkspaceScope scope{"host", "project", *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF")};
  std::shared_ptr<test::FakeChatViewClient> client = [this] {
    auto fake = std::make_shared<test::FakeChatViewClient>();
    fake->scope = scope;
    return fake;
  }();
  bool useClient = true;
  int changes = 0;
};

TEST_F(ChatDiffContentTest, FirstSixSectionsStartExpandedAndHeadersFlipThem) {
  auto content = make(eightFiles());
  EXPECT_EQ(expansion(content->state()), (std::vector<bool>{1, 1, 1, 1, 1, 1, 0, 0}));
  content->toggleSection(0);
  content->toggleSection(6);
  EXPECT_EQ(expansion(content->state()), (std::vector<bool>{0, 1, 1, 1, 1, 1, 1, 0}));
  content->toggleSection(6);
  EXPECT_EQ(expansion(content->state()), (std::vector<bool>{0, 1, 1, 1, 1, 1, 0, 0}));
}

TEST_F(ChatDiffContentTest, OnlyANewTextResetsTogglesAndFullDiffs) {
  auto content = make(eightFiles());
  content->toggleSection(0);
  content->loadFullDiff("src/f2.c");
  settle();
  client->answer(0, GitOperationResult{.diff = filePatch("src/f2.c", 5, 0)});
  settle();
  // f4's request fails after f3's started: the notice and f3's marker stay.
  content->loadFullDiff("src/f4.c");
  content->loadSource("src/f3.c");
  settle();
  client->fail(1, "Connect to your computer.");
  settle();
  ASSERT_EQ(cardFor(content->state(), "src/f2.c").section->added, 5);

  const int before = changes;
  content->setPatch(eightFiles());
  EXPECT_EQ(changes, before);
  EXPECT_FALSE(content->state().cards[0].expanded);
  EXPECT_EQ(cardFor(content->state(), "src/f2.c").section->added, 5);

  content->setPatch(eightFiles() + filePatch("src/f9.c", 2, 0));
  const ChatDiffViewState state = content->state();
  EXPECT_EQ(expansion(state), (std::vector<bool>{1, 1, 1, 1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(cardFor(state, "src/f2.c").section->added, 1);
  EXPECT_EQ(state.actionNotice, "Couldn't load diff: Connect to your computer.");
  EXPECT_EQ(content->loadingFilePath(), "src/f3.c");
  EXPECT_EQ(cardFor(state, "src/f3.c").tools, Tools::loading);
}

TEST_F(ChatDiffContentTest, CountLabels) {
  struct Case {
    std::int64_t added;
    std::int64_t removed;
    std::vector<DiffCountLabel> labels;
  };
  for (const Case& c : {
           Case{3, 0, {{"+3", chatGitGreen}}},
           Case{0, 2, {{"\u22122", chatGitRed}}},
           Case{0, 0, {{"+0", chatGitGreen}}},
           Case{4, 5, {{"+4", chatGitGreen}, {"\u22125", chatGitRed}}},
       }) {
    EXPECT_EQ(diffCountLabels(c.added, c.removed), c.labels) << c.added << " " << c.removed;
  }
  auto content = make(filePatch("a.c", 3, 0) + filePatch("b.c", 0, 2) + filePatch("c.sh", 0, 0));
  const ChatDiffViewState state = content->state();
  ASSERT_EQ(state.cards.size(), 3u);
  EXPECT_EQ(state.cards[0].counts, diffCountLabels(3, 0));
  EXPECT_EQ(state.cards[1].counts, diffCountLabels(0, 2));
  EXPECT_EQ(state.cards[2].counts, diffCountLabels(0, 0));
}

TEST_F(ChatDiffContentTest, RenameHeaderNamesBothPaths) {
  auto content = make(
      "diff --git a/old/name.c b/new/name.c\nsimilarity index 90%\nrename from old/name.c\nrename "
      "to new/name.c\n");
  ASSERT_EQ(content->state().cards.size(), 1u);
  EXPECT_EQ(content->state().cards[0].title, "old/name.c \u2192 new/name.c");
}

TEST_F(ChatDiffContentTest, EmptyAndCutPatches) {
  EXPECT_TRUE(make("")->state().cards.empty());

  std::string big;
  for (int i = 0; big.size() < 2 * ChatPatch::previewByteLimit; ++i)
    big += filePatch("f" + std::to_string(i), 40, 0);
  const ChatDiffViewState cut = make(ChatPatch::truncatedForPreview(big))->state();
  EXPECT_TRUE(cut.isTruncated);
  EXPECT_FALSE(cut.cards.empty());
  EXPECT_FALSE(make(big)->state().isTruncated);
}

TEST_F(ChatDiffContentTest, ToolsNeedAReadyClientWithToolsAndAScope) {
  struct Case {
    const char* name;
    bool withClient;
    bool ready;
    bool tools;
    bool clientScope;
    bool ownScope;
    Tools expected;
  };
  for (const Case& c : {
           Case{"no client", false, true, true, true, true, Tools::hidden},
           Case{"not ready", true, false, true, true, true, Tools::hidden},
           Case{"no tools", true, true, false, true, true, Tools::hidden},
           Case{"no scope", true, true, true, false, false, Tools::hidden},
           Case{"client's scope", true, true, true, true, false, Tools::buttons},
           Case{"own scope", true, true, true, false, true, Tools::buttons},
       }) {
    useClient = c.withClient;
    client->isReady = c.ready;
    client->offersWorkspaceTools = c.tools;
    client->scope = c.clientScope ? std::optional(scope) : std::nullopt;
    ChatDiffContent::Fields fields;
    if (c.ownScope) fields.scope = scope;
    auto content = make(filePatch("a.c", 1, 0), std::move(fields));
    EXPECT_EQ(content->state().cards[0].tools, c.expected) << c.name;
    EXPECT_EQ(content->canUseWorkspaceTools(), c.expected == Tools::buttons) << c.name;
  }
}

TEST_F(ChatDiffContentTest, LoadsWithoutAClientOrScopeChangeAndSendNothing) {
  client->scope.reset();
  auto noScope = make(filePatch("a.c", 1, 0));
  useClient = false;
  auto noClient = make(filePatch("a.c", 1, 0), {.scope = scope});
  for (const auto& content : {noScope, noClient}) {
    changes = 0;
    content->loadFullDiff("a.c");
    content->loadSource("a.c");
    settle();
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(content->loadingFilePath());
  }
  EXPECT_TRUE(client->calls.empty());
}

TEST_F(ChatDiffContentTest, FullDiffSwapsInTheFirstSectionAndKeepsTheCardsExpansion) {
  auto content = make(eightFiles());
  content->toggleSection(0);
  content->loadFullDiff("src/f1.c");
  EXPECT_EQ(content->state().cards[0].tools, Tools::loading);
  settle();
  ASSERT_EQ(client->calls.size(), 1u);
  const GitOperationRequest& request = client->calls[0].request;
  EXPECT_EQ(request.action, GitOperationRequest::Action::fullDiff);
  EXPECT_EQ(request.path, "src/f1.c");
  EXPECT_FALSE(request.staged);
  EXPECT_FALSE(request.commitID);
  EXPECT_EQ(client->calls[0].scope, scope);

  client->answer(0, GitOperationResult{.diff = filePatch("src/f1.c", 7, 2, "full") +
                                               filePatch("other.c", 1, 0)});
  settle();
  const ChatDiffViewState state = content->state();
  const ChatDiffCard& card = cardFor(state, "src/f1.c");
  EXPECT_FALSE(card.expanded);
  EXPECT_EQ(card.id, 0);
  EXPECT_EQ(card.tools, Tools::buttons);
  EXPECT_EQ(card.counts, diffCountLabels(7, 2));
  ASSERT_FALSE(card.section->lines.empty());
  EXPECT_EQ(card.section->lines.back().content, "new full 6");
  EXPECT_EQ(state.cards.size(), 8u);
}

TEST_F(ChatDiffContentTest, FullDiffAsksForTheSameSideAsTheContainersPatch) {
  struct Case {
    std::optional<std::string> commitID;
    bool staged;
  };
  for (const Case& c : {Case{"0123abcd", false}, Case{std::nullopt, true}}) {
    client->calls.clear();
    auto content = make(filePatch("a.c", 1, 0), {.commitID = c.commitID, .staged = c.staged});
    content->loadFullDiff("a.c");
    content->loadSource("a.c");
    settle();
    ASSERT_EQ(client->calls.size(), 2u);
    EXPECT_EQ(client->calls[0].request.commitID, c.commitID);
    EXPECT_EQ(client->calls[0].request.staged, c.staged);
    EXPECT_EQ(client->calls[1].request.action, GitOperationRequest::Action::readFile);
    EXPECT_FALSE(client->calls[1].request.commitID);
    EXPECT_FALSE(client->calls[1].request.staged);
  }
}

TEST_F(ChatDiffContentTest, FailedOrEmptyLoadsLeaveTheCardAndSayWhy) {
  struct Case {
    const char* name;
    bool source;
    std::optional<GitOperationResult> answer;
    std::string failure;
    std::optional<std::string> notice;
  };
  for (const Case& c : {
           Case{"empty", false, GitOperationResult{.diff = ""}, "", "No more changes in src/a.c."},
           Case{"absent diff", false, GitOperationResult{}, "", "No more changes in src/a.c."},
           Case{"error", false, std::nullopt, "Refresh and try again.",
                "Couldn't load diff: Refresh and try again."},
           Case{"source error", true, std::nullopt, "Open Git again.",
                "Couldn't read file: Open Git again."},
           Case{"source", true, GitOperationResult{.fileContent = "x"}, "", std::nullopt},
       }) {
    client->calls.clear();
    auto content = make(filePatch("src/a.c", 2, 1));
    const ChatDiffViewState before = content->state();
    if (c.source) {
      content->loadSource("src/a.c");
    } else {
      content->loadFullDiff("src/a.c");
    }
    settle();
    if (c.answer) {
      client->answer(0, *c.answer);
    } else {
      client->fail(0, c.failure);
    }
    settle();
    const ChatDiffViewState after = content->state();
    EXPECT_EQ(after.actionNotice, c.notice) << c.name;
    EXPECT_EQ(after.cards, before.cards) << c.name;
  }
}

TEST_F(ChatDiffContentTest, AnEarlierFilesAnswerLeavesTheLaterFilesSpinner) {
  auto content = make(filePatch("a.c", 1, 0) + filePatch("b.c", 1, 0));
  content->loadFullDiff("a.c");
  content->loadSource("b.c");
  settle();
  client->answer(0, GitOperationResult{.diff = filePatch("a.c", 3, 0)});
  settle();
  ChatDiffViewState state = content->state();
  EXPECT_EQ(state.cards[0].tools, Tools::buttons);
  EXPECT_EQ(state.cards[1].tools, Tools::loading);
  client->answer(1, GitOperationResult{.filePath = "b.c", .fileContent = "int b;\n"});
  settle();
  EXPECT_EQ(content->state().cards[1].tools, Tools::buttons);
  EXPECT_FALSE(content->loadingFilePath());
}

TEST_F(ChatDiffContentTest, AnAnswerAfterTheViewerIsGoneTouchesNothing) {
  auto content = make(filePatch("a.c", 1, 0));
  content->loadFullDiff("a.c");
  content->loadSource("a.c");
  settle();
  content.reset();
  client->answer(0, GitOperationResult{.diff = filePatch("a.c", 2, 0)});
  client->fail(1, "Refresh and try again.");
  const int before = changes;
  settle();
  EXPECT_EQ(changes, before);
}

}  // namespace
}  // namespace hx
