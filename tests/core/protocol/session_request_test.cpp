#include "core/protocol/session_request.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"

namespace hx {
namespace {

constexpr std::string_view displayJson =
    R"({"logicalWidth":1280,"logicalHeight":800,"hiDPI":true,"quality":"balanced"})";

std::string smallest() {
  return R"({"takeover":false,"display":)" + std::string(displayJson) + "}";
}

// `smallest()` with these members added.
std::string withMembers(std::string_view members) {
  std::string json = smallest();
  json.insert(json.size() - 1, "," + std::string(members));
  return json;
}

TEST(SessionRequest, SmallestRequestKeepsEveryOptionalAbsent) {
  const auto request = decodeJson<SessionRequest>(smallest());
  EXPECT_EQ(request, SessionRequest(false, decodeJson<DisplayConfiguration>(displayJson)));
  EXPECT_EQ(request.resolvedPlacement(), DesktopPlacement::mirror);
  EXPECT_EQ(encodeJson(request), smallest());
}

TEST(SessionRequest, EveryFieldInTableOrder) {
  SessionRequest request(true, decodeJson<DisplayConfiguration>(displayJson),
                         DesktopTransportMode::direct, DesktopPlacement::extend,
                         Uuid::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0"), false, true,
                         VideoCompression::efficient);
  request.connectionBudgetMS = 9000;
  request.followIPhoneSimulator = false;
  request.clipboardFiles = true;
  request.directMediaOnly = true;
  request.clipboardStreaming = true;
  request.clipboardFileByteLimit = 33554432;
  request.interactiveChannelsV2 = true;
  request.logicalSessionID = Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  request.experienceMode = DesktopExperienceMode::economy;
  request.explicitFileTransfer = true;
  const std::string json =
      R"({"connectionBudgetMS":9000,"takeover":true,"display":)" + std::string(displayJson) +
      R"(,"transportMode":"direct","placement":"extend",)"
      R"("resumeSessionID":"0E984725-C51C-4BF4-9960-E1C80E27ABA0","restartICE":false,)"
      R"("followIPhoneSimulator":false,"freshInput":true,"compression":"efficient",)"
      R"("clipboardFiles":true,"directMediaOnly":true,"clipboardStreaming":true,)"
      R"("clipboardFileByteLimit":33554432,"interactiveChannelsV2":true,)"
      R"("logicalSessionID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","experienceMode":"economy",)"
      R"("explicitFileTransfer":true})";
  EXPECT_EQ(encodeJson(request), json);
  EXPECT_EQ(decodeJson<SessionRequest>(json), request);
  EXPECT_EQ(request.resolvedPlacement(), DesktopPlacement::extend);
}

TEST(SessionRequest, DecodingKeepsValuesAndAppliesNoDefaults) {
  EXPECT_EQ(decodeJson<SessionRequest>(withMembers(R"("restartICE":null)")).restartICE,
            std::nullopt);
  for (std::int64_t limit : {0, -5}) {
    const auto json = withMembers(R"("clipboardFileByteLimit":)" + std::to_string(limit));
    EXPECT_EQ(decodeJson<SessionRequest>(json).clipboardFileByteLimit, limit);
  }
  // The display is checked by its own validation, not by decoding.
  const auto tiny = decodeJson<SessionRequest>(
      R"({"takeover":true,"display":{"logicalWidth":1,"logicalHeight":1,"hiDPI":false,)"
      R"("quality":"sharp"}})");
  EXPECT_EQ(tiny.display.logicalWidth, 1);
}

TEST(SessionRequest, RefusedWhole) {
  const std::string cases[] = {
      R"({"display":)" + std::string(displayJson) + "}",
      R"({"takeover":null,"display":)" + std::string(displayJson) + "}",
      R"({"takeover":false})",
      R"({"takeover":0,"display":)" + std::string(displayJson) + "}",
      withMembers(R"("compression":"H265")"),
      withMembers(R"("transportMode":"relay")"),
      withMembers(R"("placement":"Mirror")"),
      withMembers(R"("experienceMode":"fast")"),
      withMembers(R"("resumeSessionID":"0E984725")"),
      withMembers(R"("connectionBudgetMS":1.5)"),
      withMembers(R"("directMediaOnly":"true")"),
  };
  for (const auto& json : cases) {
    SCOPED_TRACE(json);
    EXPECT_THROW(decodeJson<SessionRequest>(json), DecodeError);
  }
}

TEST(SessionRequest, OnlyDirectMediaRequestsWithATransportAreAccepted) {
  const struct {
    std::string_view members;
    bool accepted;
  } cases[] = {
      {"", false},
      {R"("transportMode":"direct")", false},
      {R"("directMediaOnly":false,"transportMode":"direct")", false},
      {R"("directMediaOnly":true)", false},
      {R"("directMediaOnly":null,"transportMode":"direct")", false},
      {R"("directMediaOnly":true,"transportMode":"direct")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    const auto request =
        decodeJson<SessionRequest>(c.members.empty() ? smallest() : withMembers(c.members));
    if (c.accepted) {
      EXPECT_NO_THROW(request.validate());
      continue;
    }
    try {
      request.validate();
      ADD_FAILURE() << "accepted";
    } catch (const ConnectionFault& fault) {
      EXPECT_EQ(fault.kind(), ConnectionFault::Kind::unavailable);
      EXPECT_STREQ(fault.what(), "Update the app to continue.");
    }
  }
}

}  // namespace
}  // namespace hx
