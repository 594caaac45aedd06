#include "core/protocol/signal_message.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

using Signal = SignalMessage;

constexpr std::string_view signalID = "0E984725-C51C-4BF4-9960-E1C80E27ABA0";
const Uuid testUuid = *Uuid::parse(signalID);

constexpr std::string_view requestJson =
    R"({"takeover":false,"display":{"logicalWidth":1280,"logicalHeight":800,)"
    R"("hiDPI":true,"quality":"balanced"},"transportMode":"direct","directMediaOnly":true})";
constexpr std::string_view capabilitiesJson =
    R"({"hostName":"Studio","virtualDisplay":true,"screenCapture":true,"accessibility":true,)"
    R"("audio":false})";
constexpr std::string_view authenticationJson =
    R"({"device":{"id":"ab","name":"Phone","publicKey":"BAE="},"signature":"MAY="})";

// The object `{"<name>":<payload>}`.
std::string wire(std::string_view name, std::string_view payload) {
  return "{\"" + std::string(name) + "\":" + std::string(payload) + "}";
}
std::string withId(std::string_view before, std::string_view after = "") {
  return std::string(before) + std::string(signalID) + std::string(after);
}

TEST(SignalMessage, EveryCaseWireFormAndRoundTrip) {
  const std::pair<Signal, std::string> cases[] = {
      {Signal::LockedUse{LockedUseMessage::Cancel{testUuid}},
       wire("lockedUse", withId(R"({"_0":{"cancel":{"_0":")", R"("}}})"))},
      {Signal::LockedUse{LockedUseMessage::Query{}}, wire("lockedUse", R"({"_0":{"query":{}}})")},
      {Signal::Challenge{hx::Challenge::withNonce({0, 1})},
       wire("challenge", R"({"_0":{"nonce":"AAE=","version":1}})")},
      {Signal::Authenticate{decodeJson<Authentication>(authenticationJson)},
       wire("authenticate", R"({"_0":)" + std::string(authenticationJson) + "}")},
      {Signal::Authenticated{HostCapabilities::make("Studio", true, true, true, false)},
       wire("authenticated", R"({"_0":)" + std::string(capabilitiesJson) + "}")},
      {Signal::ResizeDisplay{testUuid, 1512, -982},
       wire("resizeDisplay", withId(R"({"sessionID":")", R"(","width":1512,"height":-982})"))},
      {Signal::Start{decodeJson<SessionRequest>(requestJson)},
       wire("start", R"({"_0":)" + std::string(requestJson) + "}")},
      {Signal::Started{testUuid}, wire("started", withId(R"({"_0":")", R"("})"))},
      {Signal::Busy{"Private session"}, wire("busy", R"({"_0":"Private session"})")},
      {Signal::End{}, wire("end", "{}")},
      {Signal::Ping{}, wire("ping", "{}")},
      {Signal::Pong{}, wire("pong", "{}")},
      {Signal::Sdp{"offer", "v=0\r\n"}, wire("sdp", R"({"type":"offer","value":"v=0\r\n"})")},
      {Signal::Ice{"candidate:1 1 udp 1 10.0.0.2 5000 typ host", "0", 2147483647},
       wire("ice", R"({"sdp":"candidate:1 1 udp 1 10.0.0.2 5000 typ host","mid":"0",)"
                   R"("index":2147483647})")},
      {Signal::Ice{"c", std::nullopt, -2147483648},
       wire("ice", R"({"sdp":"c","index":-2147483648})")},
      {Signal::Error{"Try again in a moment.", DesktopFailureReason::capture},
       wire("error", R"({"_0":"Try again in a moment.","failure":"capture"})")},
      {Signal::Error{"Update the app to continue.", std::nullopt},
       wire("error", R"({"_0":"Update the app to continue."})")},
      {Signal::Status{"Display not ready."}, wire("status", R"({"_0":"Display not ready."})")},
      {Signal::Quality{Quality::retina, VideoFrameRate::high, testUuid,
                       DesktopExperienceMode::text},
       wire("quality",
            withId(R"({"_0":"retina","frameRate":60,"requestID":")", R"(","experience":"text"})"))},
      {Signal::Quality{Quality::smooth, {}, {}, {}}, wire("quality", R"({"_0":"smooth"})")},
  };
  for (const auto& [signal, json] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(encodeJson(signal), json);
    EXPECT_EQ(decodeJson<Signal>(json), signal);
  }
}

TEST(SignalMessage, UnknownMembersAndNullOptionalsAreIgnored) {
  EXPECT_EQ(decodeJson<Signal>(R"({"ping":{"extra":1}})"), Signal::Ping{});
  EXPECT_EQ(decodeJson<Signal>(R"({"via":"relay","pong":{},"seq":[1]})"), Signal::Pong{});
  EXPECT_EQ(decodeJson<Signal>(R"({"ice":{"sdp":"c","mid":null,"index":0,"ufrag":"x"}})"),
            Signal(Signal::Ice{"c", std::nullopt, 0}));
  EXPECT_EQ(decodeJson<Signal>(R"({"error":{"_0":"x","failure":null}})"),
            Signal(Signal::Error{"x", std::nullopt}));

  const auto lower =
      decodeJson<Signal>(R"({"started":{"_0":"0e984725-c51c-4bf4-9960-e1c80e27aba0"}})");
  EXPECT_EQ(lower, Signal(Signal::Started{testUuid}));
  EXPECT_EQ(encodeJson(lower), wire("started", withId(R"({"_0":")", R"("})")));
}

TEST(SignalMessage, NotExactlyOneCaseName) {
  for (const std::string_view json :
       {R"({})", R"({"ping":{},"pong":{}})", R"({"hello":{}})", R"({"sdp":{},"ice":{},"x":1})",
        R"([])", R"("ping")", R"(null)"}) {
    SCOPED_TRACE(json);
    try {
      decodeJson<Signal>(json);
      ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
      EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
    }
  }
}

TEST(SignalMessage, MalformedPayloadsRefuseTheWholeMessage) {
  const std::string cases[] = {
      // The case's value is not an object.
      R"({"ping":null})",
      R"({"end":[]})",
      R"({"busy":"Another device"})",
      // Missing required keys.
      withId(R"({"resizeDisplay":{"sessionID":")", R"(","width":800}})"),
      R"({"sdp":{"type":"offer"}})",
      R"({"ice":{"sdp":"c"}})",
      R"({"error":{"failure":"network"}})",
      R"({"quality":{"frameRate":30}})",
      R"({"start":{"_0":{"display":{"logicalWidth":1,"logicalHeight":1,"hiDPI":true,"quality":"sharp"}}}})",
      R"({"authenticated":{"_0":{"hostName":"Studio"}}})",
      R"({"lockedUse":{}})",
      // Wrong types, unknown raw values, bad UUID or base64, out-of-range index.
      R"({"busy":{"_0":7}})",
      R"({"started":{"_0":"not-a-uuid"}})",
      R"({"status":{"_0":null}})",
      R"({"ice":{"sdp":"c","index":2147483648}})",
      R"({"ice":{"sdp":"c","index":-2147483649}})",
      R"({"ice":{"sdp":"c","index":1.5}})",
      R"({"ice":{"sdp":"c","mid":0,"index":0}})",
      R"({"error":{"_0":"x","failure":"timeout"}})",
      R"({"quality":{"_0":"ultra"}})",
      R"({"quality":{"_0":"sharp","frameRate":24}})",
      R"({"quality":{"_0":"sharp","experience":"fast"}})",
      withId(R"({"resizeDisplay":{"sessionID":")", R"(","width":"800","height":600}})"),
      R"({"challenge":{"_0":{"nonce":"AAE","version":1}}})",
      R"({"lockedUse":{"_0":{"query":{},"lock":{}}}})",
      R"({"lockedUse":{"_0":{"result":{"success":true}}}})",
  };
  for (const auto& json : cases) {
    SCOPED_TRACE(json);
    EXPECT_THROW(decodeJson<Signal>(json), DecodeError);
  }
}

}  // namespace
}  // namespace hx
