#include "core/chat/cached_chat_records.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

const std::string kRoomID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

std::vector<std::string> keysOf(const Json& json) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  return keys;
}

TEST(CachedChatRoom, MinimalObjectTakesDefaults) {
  const WallTime before = WallTime::now();
  const auto room = decodeJson<CachedChatRoom>(R"({"id":")" + kRoomID + R"(","title":"T"})");
  EXPECT_GE(room.updatedAt, before);
  EXPECT_TRUE(room.lines.empty());
  EXPECT_EQ(room.draft, "");
  EXPECT_TRUE(room.clientInitiatedTurnIDs.empty());
  EXPECT_FALSE(room.project || room.thread || room.scrollID || room.lastSyncedTurnID ||
               room.lastSyncedTimestampMs || room.remoteUpdatedAtMs || room.historyCursor ||
               room.historyBoundaryID || room.latestPageID);
  EXPECT_EQ(keysOf(room.toJson()),
            (std::vector<std::string>{"id", "title", "lines", "draft", "updatedAt",
                                      "clientInitiatedTurnIDs"}));

  EXPECT_THROW(decodeJson<CachedChatRoom>(R"({"title":"T"})"), DecodeError);
  EXPECT_THROW(decodeJson<CachedChatRoom>(R"({"id":")" + kRoomID + R"("})"), DecodeError);
  EXPECT_THROW(decodeJson<CachedChatRoom>(R"({"id":")" + kRoomID + R"(","title":"T","draft":1})"),
               DecodeError);
  EXPECT_EQ(decodeJson<CachedChatRoom>(R"({"id":")" + kRoomID +
                                       R"(","title":"T","lines":null,"draft":null,"updatedAt":5})")
                .updatedAt,
            WallTime::fromReferenceSeconds(5));
}

TEST(CachedChatRoom, FullRoomKeyOrderAndLocalFlag) {
  CachedChatRoom room{
      .id = *Uuid::parse(kRoomID),
      .project = "/p",
      .title = "Room",
      .thread = "thr",
      .lines = {ChatLine{.id = *Uuid::parse(kRoomID),
                         .role = "user",
                         .text = "hi",
                         .date = WallTime::fromReferenceSeconds(1)}},
      .draft = "d",
      .scrollID = "s",
      .updatedAt = WallTime::fromReferenceSeconds(2.5),
      .lastSyncedTurnID = "turn",
      .lastSyncedTimestampMs = 10,
      .remoteUpdatedAtMs = 11,
      .historyCursor = ChatHistoryCursor{.turn = "t", .role = "user", .sequence = 1},
      .historyBoundaryID = *Uuid::parse(kRoomID),
      .latestPageID = *Uuid::parse(kRoomID),
      .clientInitiatedTurnIDs = {"b", "a"},
  };
  const Json json = room.toJson();
  EXPECT_EQ(keysOf(json),
            (std::vector<std::string>{
                "id", "project", "title", "thread", "lines", "draft", "scrollID", "updatedAt",
                "lastSyncedTurnID", "lastSyncedTimestampMs", "remoteUpdatedAtMs",
                "clientInitiatedTurnIDs", "historyCursor", "historyBoundaryID", "latestPageID"}));
  EXPECT_EQ(json["clientInitiatedTurnIDs"].dump(), R"(["a","b"])");
  EXPECT_EQ(CachedChatRoom::fromJson(json), room);

  room.hasOlderLocalLines = true;
  EXPECT_NE(CachedChatRoom::fromJson(room.toJson()), room);
}

TEST(CachedRoomSummary, Json) {
  const std::string head = R"({"id":")" + kRoomID + R"(","title":"T")";
  const auto summary =
      decodeJson<CachedRoomSummary>(head + R"(,"updatedAt":3,"lastDelivery":null})");
  EXPECT_FALSE(summary.lastDelivery);
  EXPECT_EQ(encodeJson(summary), head + R"(,"updatedAt":3.0})");
  EXPECT_THROW(decodeJson<CachedRoomSummary>(head + "}"), DecodeError);
  EXPECT_THROW(decodeJson<CachedRoomSummary>(head + R"(,"updatedAt":3,"lastDelivery":"read"})"),
               DecodeError);
  const CachedRoomSummary full{*Uuid::parse(kRoomID),
                               "p",
                               "T",
                               "t",
                               WallTime::fromReferenceSeconds(4),
                               "last",
                               "assistant",
                               ChatDeliveryState::delivered,
                               "draft",
                               9};
  EXPECT_EQ(decodeJson<CachedRoomSummary>(encodeJson(full)), full);
}

TEST(CachedChatHost, EmptyObjectIsTheDefaultIndex) {
  const auto host = decodeJson<CachedChatHost>("{}");
  EXPECT_EQ(host, CachedChatHost{});
  EXPECT_EQ(host.voiceConfig, VoiceConfigSummary::defaultSummary());
  EXPECT_EQ(host.modelConfig, CodexModelConfigSummary{});
  EXPECT_FALSE(host.hasCompletedInitialSync || host.hasSavedSyncSelection);
  // Every key written but "selected"; null reads like a missing key.
  const Json json = host.toJson();
  EXPECT_EQ(json.size(), 15u);
  Json nulls = json;
  for (auto& [key, value] : nulls.items()) value = nullptr;
  EXPECT_EQ(CachedChatHost::fromJson(nulls), host);
  EXPECT_THROW(decodeJson<CachedChatHost>(R"({"pinnedRoomIDs":["x"]})"), DecodeError);
  EXPECT_THROW(decodeJson<CachedChatHost>(R"({"rooms":{}})"), DecodeError);
}

TEST(CachedChatHost, SyncFlagsOfOlderIndexes) {
  const struct {
    const char* json;
    bool completed;
    bool saved;
  } cases[] = {
      {R"({"hasCompletedInitialSync":true})", false, true},
      {R"({"hasCompletedInitialSync":true,"hasSavedSyncSelection":true})", true, true},
      {R"({"hasCompletedInitialSync":true,"hasSavedSyncSelection":false})", true, false},
      {R"({"hasSavedSyncSelection":true})", false, true},
      {R"({"hasCompletedInitialSync":false})", false, false},
      {R"({"hasCompletedInitialSync":true,"hasSavedSyncSelection":null})", false, true},
  };
  for (const auto& c : cases) {
    const auto host = decodeJson<CachedChatHost>(c.json);
    EXPECT_EQ(host.hasCompletedInitialSync, c.completed) << c.json;
    EXPECT_EQ(host.hasSavedSyncSelection, c.saved) << c.json;
  }
}

TEST(CachedChatHost, RoundTrip) {
  CachedChatHost host;
  host.projects = {{"p", "Project"}};
  host.catalogNodes = {{"p", "Project", {{"t", "Thread", 5, "", false}}}};
  host.rooms = {{*Uuid::parse(kRoomID), std::nullopt, "Room", std::nullopt,
                 WallTime::fromReferenceSeconds(1)}};
  host.selected = *Uuid::parse(kRoomID);
  host.hasCompletedInitialSync = true;
  host.hasSavedSyncSelection = true;
  host.syncedProjectIDs = {"p"};
  host.excludedThreadIDs = {"x"};
  host.pendingDeletedThreadIDs = {"d"};
  host.pendingRenamedThreads = {{"t", "New"}};
  host.pinnedProjectIDs = {"p"};
  host.pinnedRoomIDs = {*Uuid::parse(kRoomID)};
  host.collapsedProjectIDs = {"c"};
  host.allProjectsCollapsed = true;
  host.voiceConfig.configured = false;
  host.modelConfig.selectedModel = "m";
  const Json json = host.toJson();
  EXPECT_EQ(json.size(), 16u);
  EXPECT_EQ(json["pendingRenamedThreads"].dump(), R"({"t":"New"})");
  EXPECT_EQ(CachedChatHost::fromJson(json), host);
}

}  // namespace
}  // namespace hx
