#include "core/protocol/locked_use_message.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"
#include "core/protocol/locked_use_fault.h"

namespace hx {
namespace {

using Message = LockedUseMessage;

const Uuid testRequest = *Uuid::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
constexpr std::string_view requestText = "0E984725-C51C-4BF4-9960-E1C80E27ABA0";

constexpr std::string_view challengeJson =
    R"({"binding":{"hostID":"h","deviceID":"d","userID":501,"loginSessionID":7,)"
    R"("connectionID":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)"
    R"("requestID":"0E984725-C51C-4BF4-9960-E1C80E27ABA0"},"nonce":"AAE=","expiresAt":1.5})";
constexpr std::string_view sessionJson =
    R"({"takeover":false,"display":{"logicalWidth":1280,"logicalHeight":800,)"
    R"("hiDPI":true,"quality":"balanced"}})";

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

std::string oneKeyError(std::string_view json) {
  try {
    decodeJson<Message>(json);
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "decoded";
}

TEST(LockedUseMessage, EveryCaseWireFormAndRoundTrip) {
  const auto challenge = decodeJson<UnlockChallenge>(challengeJson);
  const std::pair<Message, std::string> cases[] = {
      {Message::Query{}, R"({"query":{}})"},
      {Message::Status{{DesktopLockState::locked, LockedUsePhase::awaitingAuthentication, true,
                        false, "Waiting for your device."}},
       R"({"status":{"_0":{"lock":"locked","phase":"awaitingAuthentication","enabled":true,)"
       R"("deviceAuthorized":false,"reason":"Waiting for your device."}}})"},
      {Message::Status{{DesktopLockState::unknown, LockedUsePhase::unavailable, false, true, {}}},
       R"({"status":{"_0":{"lock":"unknown","phase":"unavailable","enabled":false,)"
       R"("deviceAuthorized":true}}})"},
      {Message::RegisterKey{{0x04, 0xFF, 0xFE}}, R"({"registerKey":{"_0":"BP/+"}})"},
      {Message::Prepare{testRequest, decodeJson<SessionRequest>(sessionJson)},
       join({R"({"prepare":{"_0":")", requestText, R"(","_1":)", sessionJson, "}}"})},
      {Message::Challenge{challenge}, join({R"({"challenge":{"_0":)", challengeJson, "}}"})},
      {Message::Proof{{challenge, {0x30, 0x06}}},
       join({R"({"proof":{"_0":{"challenge":)", challengeJson, R"(,"signature":"MAY="}}})"})},
      {Message::Cancel{testRequest}, join({R"({"cancel":{"_0":")", requestText, R"("}})"})},
      {Message::Lock{testRequest}, join({R"({"lock":{"_0":")", requestText, R"("}})"})},
      {Message::Result{testRequest, true, {}},
       join({R"({"result":{"_0":")", requestText, R"(","success":true}})"})},
      {Message::Result{testRequest, false, "Unlock not allowed."},
       join({R"({"result":{"_0":")", requestText,
             R"(","success":false,"reason":"Unlock not allowed."}})"})},
  };
  for (const auto& [message, json] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(encodeJson(message), json);
    EXPECT_EQ(decodeJson<Message>(json), message);
  }
}

TEST(LockedUseMessage, LenientWhereTheProtocolAllows) {
  EXPECT_EQ(decodeJson<Message>(R"({"query":{"ignored":1},"other":2})"), Message::Query{});
  const std::string id(requestText);
  EXPECT_EQ(
      decodeJson<Message>(R"({"result":{"_0":")" + id + R"(","success":true,"reason":null}})"),
      Message(Message::Result{testRequest, true, {}}));
  // Lower-case UUID text is read and written back in upper case.
  const auto lower =
      decodeJson<Message>(R"({"cancel":{"_0":"0e984725-c51c-4bf4-9960-e1c80e27aba0"}})");
  EXPECT_EQ(lower, Message(Message::Cancel{testRequest}));
}

TEST(LockedUseMessage, MalformedMessagesAreRefusedWhole) {
  for (const std::string_view json : {R"({"query":{},"status":{"_0":{}}})", R"({})",
                                      R"({"unlock":{}})", R"([{"query":{}}])", R"("query")"}) {
    SCOPED_TRACE(json);
    EXPECT_EQ(oneKeyError(json), "Invalid number of keys found, expected one.");
  }

  const std::string id(requestText);
  const std::string refused[] = {
      R"({"query":null})",
      R"({"query":[]})",
      R"({"result":{"_0":")" + id + R"("}})",
      R"({"result":{"_0":")" + id + R"(","success":"yes"}})",
      R"({"result":{"_0":")" + id + R"(","success":true,"reason":5}})",
      R"({"cancel":{}})",
      R"({"cancel":{"_0":"not-a-uuid"}})",
      R"({"lock":{"_0":7}})",
      R"({"registerKey":{"_0":"BP/"}})",
      R"({"prepare":{"_0":")" + id + R"("}})",
      R"({"prepare":{"_0":")" + id + R"(","_1":{"display":{}}}})",
      R"({"status":{"_0":{"lock":"Locked","phase":"locked","enabled":true,"deviceAuthorized":true}}})",
      R"({"status":{"_0":{"lock":"locked","phase":"asleep","enabled":true,"deviceAuthorized":true}}})",
      R"({"status":{"_0":{"lock":"locked","phase":"locked","enabled":true}}})",
      R"({"challenge":{"_0":{"binding":{},"nonce":"AAE=","expiresAt":1}}})",
      R"({"proof":{"_0":{"challenge":)" + std::string(challengeJson) + "}}}",
  };
  for (const auto& json : refused) {
    SCOPED_TRACE(json);
    EXPECT_THROW(decodeJson<Message>(json), DecodeError);
  }
}

TEST(LockedUseMessage, VocabularyTexts) {
  using Kind = LockedUseFault::Kind;
  const std::pair<Kind, std::string_view> faults[] = {
      {Kind::denied, "Unlock not allowed."},
      {Kind::expired, "Unlock expired. Connect again."},
      {Kind::stale, "Session expired. Connect again."},
      {Kind::busy, "Another unlock is in progress."},
      {Kind::invalidKey, "Invalid key. Register again."},
      {Kind::protectionMissing, "The computer stays locked."},
      {Kind::localUnlockRequired, "Unlock the computer first."},
  };
  for (const auto& [kind, description] : faults) {
    EXPECT_EQ(LockedUseFault(kind).what(), description);
  }
  EXPECT_EQ(fromRawValue<DesktopLockState>(std::string_view("unlocked")),
            DesktopLockState::unlocked);
  EXPECT_EQ(fromRawValue<DesktopLockState>(std::string_view("asleep")), std::nullopt);
}

}  // namespace
}  // namespace hx
