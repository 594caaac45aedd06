#include "core/chat/chat_approval.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

TEST(ChatApproval, DefaultsOnReading) {
  constexpr std::string_view kMinimal = R"({"title":"Run?","detail":"ls","room":null})";
  const auto first = decodeJson<ChatApproval>(kMinimal);
  const auto second = decodeJson<ChatApproval>(kMinimal);
  EXPECT_NE(first, second);  // each takes a fresh id
  EXPECT_EQ(first.kind, ChatApproval::Kind::commandExecution);
  EXPECT_FALSE(first.room);
  EXPECT_EQ(encodeJson(first), R"({"id":")" + first.id.toString() +
                                   R"(","kind":"commandExecution","title":"Run?","detail":"ls"})");

  for (const auto kind : allCases<ChatApproval::Kind>()) {
    const auto approval = decodeJson<ChatApproval>(
        std::string(R"({"title":"","detail":"","kind":")") + std::string(rawValue(kind)) + "\"}");
    EXPECT_EQ(approval.kind, kind);
  }
  for (const char* refused :
       {R"({"title":"","detail":"","kind":"shell"})", R"({"detail":""})", R"({"title":""})",
        R"({"title":"","detail":"","id":"nope"})",
        R"({"title":"","detail":"","decisions":[{"id":"accept","label":"OK"}]})",
        R"({"title":"","detail":"","questions":[{"id":"q"}]})"}) {
    EXPECT_THROW(decodeJson<ChatApproval>(refused), DecodeError) << refused;
  }
}

TEST(ChatApproval, FullRoundTrip) {
  const ChatApproval approval{
      .id = *Uuid::parse("00000000-0000-4000-8000-00000000000a"),
      .room = *Uuid::parse("00000000-0000-4000-8000-00000000000b"),
      .kind = ChatApproval::Kind::userInput,
      .title = "Questions",
      .detail = "Answer please",
      .threadID = "thr",
      .projectID = "proj",
      .threadTitle = "Title",
      .command = "rm -rf build",
      .cwd = "/w",
      .url = "https://example.test",
      .serverName = "srv",
      .decisions = std::vector<ChatApproval::DecisionOption>{{"accept", "Allow", false},
                                                             {"decline", "Deny", true}},
      .questions = std::vector<ChatApproval::QuestionItem>{{.id = "q1",
                                                            .header = "H",
                                                            .text = "Password?",
                                                            .choices = {"a"},
                                                            .choiceDetails = {{"a", "first"}},
                                                            .isSecret = true,
                                                            .isOptional = true,
                                                            .isBoolean = false,
                                                            .allowCustomInput = true,
                                                            .placeholder = "type"}},
  };
  EXPECT_EQ(decodeJson<ChatApproval>(encodeJson(approval)), approval);
  const Json json = approval.toJson();
  EXPECT_EQ(json["id"], "00000000-0000-4000-8000-00000000000A");
  EXPECT_EQ(json["decisions"][1].dump(), R"({"id":"decline","label":"Deny","destructive":true})");
}

TEST(ChatApproval, QuestionDefaults) {
  const auto question =
      decodeJson<ChatApproval::QuestionItem>(R"({"id":"q","text":"Why?","header":null})");
  EXPECT_EQ(question, (ChatApproval::QuestionItem{.id = "q", .text = "Why?"}));
  EXPECT_EQ(encodeJson(question),
            R"({"id":"q","header":"","text":"Why?","choices":[],"choiceDetails":[],)"
            R"("isSecret":false,"isOptional":false,"isBoolean":false,"allowCustomInput":false,)"
            R"("placeholder":""})");
  EXPECT_THROW(decodeJson<ChatApproval::QuestionItem>(R"({"id":"q","text":"","isSecret":"yes"})"),
               DecodeError);
  EXPECT_THROW(decodeJson<ChatApproval::QuestionItem>(R"({"id":"q"})"), DecodeError);
  EXPECT_THROW(decodeJson<ChatApproval::ChoiceOption>(R"({"label":"a"})"), DecodeError);
  EXPECT_THROW(decodeJson<ChatApproval::DecisionOption>(R"({"id":"a","label":"A"})"), DecodeError);
}

}  // namespace
}  // namespace hx
