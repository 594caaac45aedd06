#include <gtest/gtest.h>

#include <limits>

#include "core/codec/json_codec.h"
#include "core/protocol/locked_use_certification.h"
#include "core/protocol/locked_use_service_reply.h"
#include "core/protocol/locked_use_service_request.h"
#include "core/protocol/privacy_guard_command.h"
#include "core/protocol/privacy_guard_configuration.h"
#include "core/protocol/privacy_guard_lines.h"
#include "core/protocol/privacy_guard_report.h"

namespace hx {
namespace {

using Operation = LockedUseServiceRequest::Operation;

constexpr std::string_view emptyReply =
    R"({"enabled":false,"authorizedDevices":{},"registeredKeys":{},"requiresLocalUnlock":false,"permitConsumed":false})";

UnlockBinding sampleBinding() {
  return UnlockBinding{"host-1", "device-1", 501, 100007, *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
                       *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E")};
}

TEST(LockedUseServiceRequest, OperationAloneIsTheWholeObject) {
  EXPECT_EQ(encodeJson(LockedUseServiceRequest{}), R"({"operation":"status"})");
  EXPECT_EQ(decodeJson<LockedUseServiceRequest>(R"({"operation":"status"})"), LockedUseServiceRequest{});
}

TEST(LockedUseServiceRequest, OperationsAreCaseSensitiveRawValues) {
  const std::vector<std::string> names{"status",  "install", "uninstall", "registerKey", "approve",
                                       "revoke",  "challenge", "verify",  "arm",         "heartbeat",
                                       "cancel",  "localInput", "localRecovery"};
  ASSERT_EQ(allCases<Operation>().size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto request = decodeJson<LockedUseServiceRequest>(R"({"operation":")" + names[i] + R"("})");
    EXPECT_EQ(request.operation, allCases<Operation>()[i]) << names[i];
  }
  for (const char* wrong : {"registerkey", "LocalInput", "localrecovery", "Status", ""}) {
    EXPECT_THROW(decodeJson<LockedUseServiceRequest>(R"({"operation":")" + std::string(wrong) + R"("})"),
                 DecodeError)
        << wrong;
  }
  EXPECT_THROW(decodeJson<LockedUseServiceRequest>(R"({"deviceID":"d"})"), DecodeError);
}

TEST(LockedUseServiceRequest, GuardFieldsRoundTripAndAnEmptyWindowListIsWritten) {
  LockedUseServiceRequest heartbeat{.operation = Operation::heartbeat, .binding = sampleBinding(),
                                    .guardPID = 4242, .windowIDs = std::vector<std::uint32_t>{}};
  const std::string text = encodeJson(heartbeat);
  EXPECT_NE(text.find(R"("windowIDs":[])"), std::string::npos);
  EXPECT_EQ(decodeJson<LockedUseServiceRequest>(text), heartbeat);

  heartbeat.windowIDs = std::vector<std::uint32_t>{7, 4294967295u};
  EXPECT_EQ(decodeJson<LockedUseServiceRequest>(encodeJson(heartbeat)), heartbeat);

  heartbeat.windowIDs.reset();
  EXPECT_EQ(encodeJson(heartbeat).find("windowIDs"), std::string::npos);

  const LockedUseServiceRequest approve{.operation = Operation::approve, .deviceID = "d", .key = Bytes{4, 1, 2}};
  EXPECT_EQ(encodeJson(approve), R"({"operation":"approve","deviceID":"d","key":"BAEC"})");
  EXPECT_EQ(decodeJson<LockedUseServiceRequest>(R"({"operation":"approve","deviceID":"d","key":"BAEC","x":1})"),
            approve);
}

TEST(LockedUseServiceReply, RequiredKeysAndTheOptionalChallenge) {
  EXPECT_EQ(encodeJson(LockedUseServiceReply{}), emptyReply);
  EXPECT_EQ(decodeJson<LockedUseServiceReply>(emptyReply), LockedUseServiceReply{});

  const LockedUseServiceReply reply{.enabled = true,
                                    .authorizedDevices = {{"d", Bytes{1, 2}}},
                                    .registeredKeys = {{"d", Bytes{1, 2}}, {"e", Bytes{3}}},
                                    .requiresLocalUnlock = true,
                                    .permitConsumed = true};
  EXPECT_EQ(decodeJson<LockedUseServiceReply>(encodeJson(reply)), reply);

  for (const char* key : {"enabled", "authorizedDevices", "registeredKeys", "requiresLocalUnlock", "permitConsumed"}) {
    Json json = parseJson(emptyReply);
    json.erase(key);
    EXPECT_THROW(LockedUseServiceReply::fromJson(json), DecodeError) << key;
  }
}

TEST(PrivacyGuardConfiguration, TheLargestMarkerRoundTripsExactly) {
  const PrivacyGuardConfiguration configuration{sampleBinding(), 1234, std::numeric_limits<std::int64_t>::max()};
  const std::string text = encodeJson(configuration);
  EXPECT_NE(text.find(R"("eventMarker":9223372036854775807)"), std::string::npos);
  EXPECT_EQ(decodeJson<PrivacyGuardConfiguration>(text), configuration);
  // One past the largest, or a marker in floating-point form that is not
  // exact, does not read.
  Json json = parseJson(text);
  json["eventMarker"] = 9223372036854775808ull;
  EXPECT_THROW(PrivacyGuardConfiguration::fromJson(json), DecodeError);
  json["eventMarker"] = 1.5;
  EXPECT_THROW(PrivacyGuardConfiguration::fromJson(json), DecodeError);
}

TEST(PrivacyGuardMessages, CommandsAndReports) {
  EXPECT_EQ(encodeJson(PrivacyGuardCommand{PrivacyGuardCommand::Action::unlock}), R"({"action":"unlock"})");
  EXPECT_THROW(decodeJson<PrivacyGuardCommand>(R"({"action":"Unlock"})"), DecodeError);

  struct Case {
    const char* line;
    std::optional<PrivacyGuardReport> report;
  };
  using E = PrivacyGuardReport::Event;
  const Case cases[] = {
      {R"({"event":"ready","windows":[3,1]})", PrivacyGuardReport{E::ready, {3, 1}, std::nullopt}},
      {R"({"event":"alive","windows":[]})", PrivacyGuardReport{E::alive, {}, std::nullopt}},
      {R"({"event":"failed","windows":[],"reason":null})", PrivacyGuardReport{E::failed, {}, std::nullopt}},
      {R"({"event":"localInput","windows":[9],"reason":"r","extra":1})", PrivacyGuardReport{E::localInput, {9}, "r"}},
      {R"({"event":"ready"})", std::nullopt},
      {R"({"event":"gone","windows":[]})", std::nullopt},
      {R"({"windows":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.report) {
      EXPECT_EQ(decodeJson<PrivacyGuardReport>(c.line), *c.report) << c.line;
    } else {
      EXPECT_THROW(decodeJson<PrivacyGuardReport>(c.line), DecodeError) << c.line;
    }
  }
  EXPECT_EQ(encodeJson(PrivacyGuardReport{E::locked, {}, std::nullopt}), R"({"event":"locked","windows":[]})");
}

TEST(PrivacyGuardLineBuffer, ReportLinesAndTheHostsLimitOnAnUnfinishedLine) {
  PrivacyGuardLineBuffer buffer(PrivacyGuardLineBuffer::reportLimits());
  auto taken = buffer.append("a\nb\nc");
  EXPECT_EQ(taken.lines, (std::vector<std::string>{"a", "b"}));
  taken = buffer.append("d\n");
  EXPECT_EQ(taken.lines, (std::vector<std::string>{"cd"}));

  PrivacyGuardLineBuffer unfinished(PrivacyGuardLineBuffer::reportLimits());
  EXPECT_FALSE(unfinished.append(std::string(PrivacyGuardLineBuffer::maxPendingBytes, 'x')).overLimit);
  EXPECT_TRUE(unfinished.append("x").overLimit);
  EXPECT_TRUE(unfinished.append("\n").overLimit);
}

TEST(PrivacyGuardLineBuffer, TheGuardBoundsItsConfigurationAndCommandLines) {
  PrivacyGuardLineBuffer buffer(PrivacyGuardLineBuffer::commandLimits());
  // The configuration line may be long; command lines may not.
  const std::string configuration(PrivacyGuardLineBuffer::maxPendingBytes, 'c');
  const std::string command(PrivacyGuardLineBuffer::maxCommandBytes, 'k');
  auto taken = buffer.append(configuration + "\n" + command + "\n");
  ASSERT_EQ(taken.lines.size(), 2u);
  EXPECT_FALSE(taken.overLimit);
  taken = buffer.append("ok\n" + command + "k\nlost\n");
  EXPECT_EQ(taken.lines, (std::vector<std::string>{"ok"}));
  EXPECT_TRUE(taken.overLimit);

  PrivacyGuardLineBuffer longFirst(PrivacyGuardLineBuffer::commandLimits());
  EXPECT_TRUE(longFirst.append(configuration + "c\n").overLimit);
}

TEST(LockedUseCertification, OnlyACompleteMatchingEntryCertifies) {
  const auto entry = [](const char* build, const char* profile, int version, const char* evidence) {
    return std::string(R"({"osBuild":")") + build + R"(","displayProfile":")" + profile +
           R"(","componentVersion":)" + std::to_string(version) + R"(,"evidence":")" + evidence + R"("})";
  };
  const std::string build = "6.1.0 #1";
  const std::string profile = "1552:41001:2560x1600:1:0";
  struct Case {
    std::string list;
    bool certified;
  };
  const Case cases[] = {
      {"[" + entry("6.1.0 #1", "1552:41001:2560x1600:1:0", 1, "test-7") + "]", true},
      {"[" + entry("6.1.0 #2", "1552:41001:2560x1600:1:0", 1, "test-7") + "]", false},
      {"[" + entry("6.1.0 #1", "0:0:1920x1080:0:0", 1, "test-7") + "]", false},
      {"[" + entry("6.1.0 #1", "1552:41001:2560x1600:1:0", 2, "test-7") + "]", false},
      {"[" + entry("6.1.0 #1", "1552:41001:2560x1600:1:0", 1, "") + "]", false},
      {"[" + entry("6.1.0 #1", "x", 1, "a") + "," + entry("6.1.0 #1", "1552:41001:2560x1600:1:0", 1, "b") + "]", true},
      // One malformed entry spoils the whole list.
      {"[" + entry("6.1.0 #1", "1552:41001:2560x1600:1:0", 1, "b") + R"(,{"osBuild":"x"}])", false},
      {"[]", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LockedUseCertification::certifies(c.list, build, [&] { return profile; }), c.certified) << c.list;
  }
  int asked = 0;
  EXPECT_FALSE(LockedUseCertification::certifies("[" + entry("other", "p", 1, "e") + "]", build, [&] {
    ++asked;
    return profile;
  }));
  EXPECT_EQ(asked, 0) << "the displays are read only for an entry of this build";
}

}  // namespace
}  // namespace hx
