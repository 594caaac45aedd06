#include <gtest/gtest.h>

#include "core/chat/chat_queue.h"
#include "core/chat/chat_slash_action.h"
#include "core/chat/chat_thread_live_settings.h"
#include "core/codec/json_codec.h"

namespace hx {
namespace {

TEST(ChatQueue, Json) {
  const auto list = decodeJson<ChatQueueActionRequest>(R"({"action":"list"})");
  EXPECT_EQ(list, ChatQueueActionRequest{});
  EXPECT_EQ(encodeJson(list), R"({"action":"list"})");

  const ChatQueueActionRequest reorder{.action = ChatQueueActionRequest::Action::reorder,
                                       .orderedIDs = std::vector<std::string>{"b", "a"}};
  EXPECT_EQ(encodeJson(reorder), R"({"action":"reorder","orderedIDs":["b","a"]})");
  const auto remove =
      decodeJson<ChatQueueActionRequest>(R"({"action":"delete","submissionID":"q1"})");
  EXPECT_EQ(remove.action, ChatQueueActionRequest::Action::remove);
  EXPECT_EQ(encodeJson(remove), R"({"action":"delete","submissionID":"q1"})");
  const ChatQueueActionRequest add{
      .action = ChatQueueActionRequest::Action::add, .text = "hi", .clientMessageID = "C"};
  EXPECT_EQ(decodeJson<ChatQueueActionRequest>(encodeJson(add)), add);
  EXPECT_THROW(decodeJson<ChatQueueActionRequest>(R"({"action":"clear"})"), DecodeError);
  EXPECT_THROW(decodeJson<ChatQueueActionRequest>(R"({"text":"x"})"), DecodeError);

  const ChatQueuedSubmissionItem item{"q1", "C1", "text"};
  EXPECT_EQ(encodeJson(item), R"({"id":"q1","clientMessageID":"C1","text":"text"})");
  EXPECT_EQ(decodeJson<ChatQueuedSubmissionItem>(encodeJson(item)), item);
  EXPECT_THROW(decodeJson<ChatQueuedSubmissionItem>(R"({"id":"q1","text":"t"})"), DecodeError);
}

TEST(ChatThreadLiveSettings, JsonAndPlanMode) {
  EXPECT_EQ(decodeJson<ChatThreadLiveSettings>(R"({"isWorktree":false})"),
            ChatThreadLiveSettings{});
  EXPECT_THROW(decodeJson<ChatThreadLiveSettings>("{}"), DecodeError);
  EXPECT_EQ(encodeJson(ChatThreadLiveSettings{}), R"({"isWorktree":false})");

  const ChatThreadLiveSettings full{.threadID = "t",
                                    .model = "m",
                                    .effort = "high",
                                    .approvalPolicy = "never",
                                    .sandboxMode = "read-only",
                                    .permissionsProfile = "p",
                                    .collaborationMode = "plan",
                                    .cwd = "/w",
                                    .isWorktree = true,
                                    .goalText = "g",
                                    .goalStatus = "active",
                                    .activeTurnID = "turn",
                                    .ownerKind = "ours",
                                    .contextTokensUsed = 5,
                                    .modelContextWindow = 10};
  EXPECT_EQ(decodeJson<ChatThreadLiveSettings>(encodeJson(full)), full);

  for (const auto& [mode, plan] :
       std::vector<std::pair<std::optional<std::string>, bool>>{{"plan", true},
                                                                {"Plan", true},
                                                                {"PLAN", true},
                                                                {"default", false},
                                                                {std::nullopt, false},
                                                                {" plan", false}}) {
    EXPECT_EQ((ChatThreadLiveSettings{.collaborationMode = mode}).isPlanMode(), plan)
        << mode.value_or("(none)");
  }
}

TEST(ChatThreadLiveSettings, ContextUsagePercent) {
  const struct {
    std::optional<std::int64_t> used;
    std::optional<std::int64_t> window;
    std::optional<std::int64_t> percent;
  } cases[] = {
      {25000, 100000, 25},
      {1, 100000, 1},
      {200, 100, 100},
      {0, 100, std::nullopt},
      {5, 0, std::nullopt},
      {-5, 100, std::nullopt},
      {std::nullopt, 100, std::nullopt},
      {5, std::nullopt, std::nullopt},
      {125, 1000, 13},  // 12.5 rounds away from zero
      {1245, 10000, 12},
      {INT64_MAX, INT64_MAX, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((ChatThreadLiveSettings{.contextTokensUsed = c.used, .modelContextWindow = c.window})
                  .contextUsagePercent(),
              c.percent)
        << c.used.value_or(-1) << "/" << c.window.value_or(-1);
  }
}

TEST(ChatSlashActionRequest, Json) {
  const auto compact = decodeJson<ChatSlashActionRequest>(R"({"command":"compact"})");
  EXPECT_EQ(compact, (ChatSlashActionRequest{.command = ChatSlashActionRequest::Command::compact}));
  EXPECT_EQ(encodeJson(compact), R"({"command":"compact"})");
  for (const auto command : allCases<ChatSlashActionRequest::Command>()) {
    const ChatSlashActionRequest request{.command = command, .argument = "a", .baseBranch = "b"};
    EXPECT_EQ(decodeJson<ChatSlashActionRequest>(encodeJson(request)), request);
  }
  EXPECT_THROW(decodeJson<ChatSlashActionRequest>(R"({"command":"undo"})"), DecodeError);
  EXPECT_THROW(decodeJson<ChatSlashActionRequest>(R"({"argument":"x"})"), DecodeError);
}

TEST(ChatSlashActionRequest, PlanArgument) {
  const struct {
    std::optional<std::string> argument;
    bool nowOn;
    bool after;
  } cases[] = {
      {"off", true, false},        {" EXIT ", true, false}, {"default", true, false},
      {"false", true, false},      {"0", true, false},      {"on", false, true},
      {"Plan", false, true},       {"true", false, true},   {"1", false, true},
      {"on", true, true},          {"off", false, false},   {std::nullopt, false, true},
      {std::nullopt, true, false}, {"maybe", true, false},  {"", false, true},
  };
  for (const auto& c : cases) {
    const ChatSlashActionRequest request{.argument = c.argument};
    EXPECT_EQ(request.turnsPlanModeOn(c.nowOn), c.after)
        << c.argument.value_or("(none)") << " from " << c.nowOn;
  }
}

TEST(ChatSlashActionRequest, ReviewTarget) {
  using Kind = ChatSlashActionRequest::ReviewTarget::Kind;
  const struct {
    std::optional<std::string> argument;
    std::optional<std::string> baseBranch;
    Kind kind;
    const char* text;
  } cases[] = {
      {std::nullopt, std::nullopt, Kind::uncommittedChanges, ""},
      {"  ", std::nullopt, Kind::uncommittedChanges, ""},
      {"base:", std::nullopt, Kind::uncommittedChanges, ""},
      {"base: main", std::nullopt, Kind::baseBranch, "main"},
      {" BASE:release/1 ", std::nullopt, Kind::baseBranch, "release/1"},
      {"base:other", "main", Kind::baseBranch, "main"},
      {"base:other", "", Kind::baseBranch, "other"},
      {"check error handling", std::nullopt, Kind::custom, "check error handling"},
      {"basement", std::nullopt, Kind::custom, "basement"},
  };
  for (const auto& c : cases) {
    const ChatSlashActionRequest request{.command = ChatSlashActionRequest::Command::review,
                                         .argument = c.argument,
                                         .baseBranch = c.baseBranch};
    EXPECT_EQ(request.reviewTarget(), (ChatSlashActionRequest::ReviewTarget{c.kind, c.text}))
        << c.argument.value_or("(none)");
  }
}

}  // namespace
}  // namespace hx
