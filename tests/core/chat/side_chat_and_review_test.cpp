#include <gtest/gtest.h>

#include "core/chat/chat_inline_review_comment.h"
#include "core/chat/chat_side_chat_reply.h"
#include "core/codec/json_codec.h"

namespace hx {
namespace {

ChatInlineReviewComment comment(std::string path, std::int64_t start, std::int64_t end,
                                std::string snippet, std::string text) {
  return ChatInlineReviewComment{.id = Uuid::random(),
                                 .filePath = std::move(path),
                                 .startLine = start,
                                 .endLine = end,
                                 .snippet = std::move(snippet),
                                 .comment = std::move(text)};
}

TEST(ChatInlineReviewComment, ReviewPrompt) {
  EXPECT_EQ(ChatInlineReviewComment::reviewPrompt({}), "");

  const std::vector<ChatInlineReviewComment> comments = {
      comment("a.c", 7, 7, "\n\n", "Rename\nthis"),
      comment("b.c", 9, 7, "", "Backwards"),
      comment("Sources/App.c", 12, 15, "\n  int x;\n  int y;\n\n", "Use one line"),
  };
  EXPECT_EQ(ChatInlineReviewComment::reviewPrompt(comments),
            "Apply these line-level review comments to the workspace:\n\n"
            "1. `a.c` (L7)\nComment: Rename\nthis\n\n"
            "2. `b.c` (L9-L7)\nComment: Backwards\n\n"
            "3. `Sources/App.c` (L12-L15)\nComment: Use one line\nCode:\n```\n"
            "  int x;\n  int y;\n```");
}

TEST(ChatInlineReviewComment, Json) {
  const auto c = comment("f", 1, 2, "s", "c");
  const std::string text = encodeJson(c);
  EXPECT_EQ(text, R"({"id":")" + c.id.toString() +
                      R"(","filePath":"f","startLine":1,"endLine":2,"snippet":"s","comment":"c"})");
  EXPECT_EQ(decodeJson<ChatInlineReviewComment>(text), c);
  EXPECT_THROW(decodeJson<ChatInlineReviewComment>(
                   R"({"filePath":"f","startLine":1,"endLine":2,"snippet":"s","comment":"c"})"),
               DecodeError);
}

TEST(ChatSideChatReply, IdentityAndJson) {
  ChatSideChatReply reply{.parentThreadID = "p", .question = "Why?", .isStreaming = true};
  EXPECT_EQ(reply.id(), "Why?");
  reply.sideThreadID = "side";
  EXPECT_EQ(reply.id(), "side");

  EXPECT_EQ(encodeJson(reply),
            R"({"parentThreadID":"p","sideThreadID":"side","question":"Why?","answer":"",)"
            R"("isStreaming":true})");
  EXPECT_EQ(decodeJson<ChatSideChatReply>(encodeJson(reply)), reply);

  reply.trace = ChatTurnTrace{.turnID = "t"};
  reply.error = "Side chat failed.";
  EXPECT_EQ(decodeJson<ChatSideChatReply>(encodeJson(reply)), reply);

  EXPECT_THROW(decodeJson<ChatSideChatReply>(
                   R"({"parentThreadID":"p","sideThreadID":"","question":"q","answer":""})"),
               DecodeError);
  EXPECT_THROW(decodeJson<ChatSideChatReply>(
                   R"({"parentThreadID":"p","sideThreadID":"","question":"q","answer":"",)"
                   R"("isStreaming":false,"trace":{"turnID":5}})"),
               DecodeError);
}

}  // namespace
}  // namespace hx
