#include "core/protocol/session_message.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/protocol_limits.h"

namespace hx {
namespace {

using M = SessionMessage;

const Uuid testID = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
#define ID "\"6F9619FF-8B86-D011-B42D-00C04FC964FF\""

std::string decodeFailure(std::string_view text) {
  try {
    decodeJson<M>(text);
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "decoded";
}

TEST(SessionMessage, EveryCaseRoundTrips) {
  const CursorState cursor{.point = {0.5, 0.25}, .hotX = 1, .hotY = 2, .width = 3, .height = 4};
  const std::string cursorJson =
      R"({"point":{"x":0.5,"y":0.25},"hotX":1.0,"hotY":2.0,"width":3.0,"height":4.0})";
  const std::pair<M, std::string> cases[] = {
      {M::CaptureSurface{{.id = testID, .simulator = false, .width = 1512, .height = 982}},
       R"({"captureSurface":{"_0":{"id":)" ID R"(,"simulator":false,"width":1512,"height":982}}})"},
      {M::FollowIPhoneSimulator{true}, R"({"followIPhoneSimulator":{"_0":true}})"},
      {M::SelectSimulatorWindow{}, R"({"selectSimulatorWindow":{}})"},
      {M::SelectSimulatorWindow{"iPhone 15"},
       R"({"selectSimulatorWindow":{"preferredModel":"iPhone 15"}})"},
      {M::Terminal{testID, {'l', 's', '\n'}}, R"({"terminal":{"_0":)" ID R"(,"_1":"bHMK"}})"},
      {M::Input{{.sessionID = testID, .sequence = 7, .event = InputEvent::ReleaseAll{}}},
       R"({"input":{"_0":{"sessionID":)" ID R"(,"sequence":7,"event":{"releaseAll":{}}}}})"},
      {M::Cursor{cursor}, R"({"cursor":{"_0":)" + cursorJson + "}}"},
      {M::Clipboard{ClipboardChunk(testID, 0, 1, {'x'})},
       R"({"clipboard":{"_0":{"id":)" ID R"(,"index":0,"count":1,"data":"eA=="}}})"},
      {M::RequestClipboard{}, R"({"requestClipboard":{}})"},
      {M::DownloadSelection{testID}, R"({"downloadSelection":{"_0":)" ID "}}"},
      {M::FileStream{testID, ClipboardStreamFrame::Finish{2}},
       R"({"fileStream":{"_0":)" ID R"(,"_1":{"finish":{"_0":2}}}})"},
      {M::FileReceipt{testID, 2, true}, R"({"fileReceipt":{"_0":)" ID R"(,"_1":2,"_2":true}})"},
      {M::FileReceipt{testID, 0, false}, R"({"fileReceipt":{"_0":)" ID R"(,"_1":0,"_2":false}})"},
      {M::OpenMissionControl{testID, 812.25},
       R"({"openMissionControl":{"sessionID":)" ID R"(,"hostTime":812.25}})"},
      {M::ClipboardAcknowledged{testID}, R"({"clipboardAcknowledged":{"_0":)" ID "}}"},
      {M::CursorPosition{cursor}, R"({"cursorPosition":{"_0":)" + cursorJson + "}}"},
      {M::DecodedFrame{}, R"({"decodedFrame":{}})"},
      {M::UpdatingHost{}, R"({"updatingHost":{}})"},
      {M::RequestVideoRefresh{}, R"({"requestVideoRefresh":{}})"},
      {M::Statistics{
           {.roundTripMS = 9, .framesPerSecond = 60, .bitrateMbps = 4, .connection = "Relay"}},
       R"({"statistics":{"_0":{"roundTripMS":9.0,"framesPerSecond":60.0,"bitrateMbps":4.0,)"
       R"("connection":"Relay"}}})"},
      {M::EnablePrivacy{}, R"({"enablePrivacy":{}})"},
      {M::DisplayConfirmationRequired{}, R"({"displayConfirmationRequired":{}})"},
      {M::ConfirmDisplay{}, R"({"confirmDisplay":{}})"},
      {M::RestoreDisplay{}, R"({"restoreDisplay":{}})"},
      {M::Heartbeat{}, R"({"heartbeat":{}})"},
      {M::Status{"Display restored."}, R"({"status":{"_0":"Display restored."}})"},
  };
  std::vector<bool> seen(M::caseNames.size());
  for (const auto& [message, json] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(message.dataChannelText(), json);
    EXPECT_EQ(M::fromDataChannel(json), message);
    seen[message.value.index()] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0) << "a case without a round trip";
}

TEST(SessionMessage, ReadsWhatThePayloadsAllow) {
  const std::pair<std::string_view, M> cases[] = {
      {R"({"selectSimulatorWindow":{"preferredModel":null}})", M::SelectSimulatorWindow{}},
      {R"({"heartbeat":{"_0":1,"extra":[]}})", M::Heartbeat{}},  // any object for no payload
      {R"({"via":"relay","status":{"_0":"ok","more":1}})", M::Status{"ok"}},
      {R"({"downloadSelection":{"_0":"6f9619ff-8b86-d011-b42d-00c04fc964ff"}})",
       M::DownloadSelection{testID}},
      {R"({"openMissionControl":{"sessionID":)" ID R"(,"hostTime":3}})",
       M::OpenMissionControl{testID, 3}},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(decodeJson<M>(json), message);
  }
}

TEST(SessionMessage, RefusesMalformedDocuments) {
  const std::string_view oneKey = oneKeyError;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", oneKey},
      {R"({"heartbeat":{},"decodedFrame":{}})", oneKey},
      {R"({"ping":{}})", oneKey},
      {R"([{"heartbeat":{}}])", oneKey},
      {R"({"heartbeat":null})", "heartbeat: expected an object, found null"},
      {R"({"heartbeat":[]})", "heartbeat: expected an object, found []"},
      {R"({"fileReceipt":{"_0":)" ID R"(,"_1":2}})", "fileReceipt._2: required key is missing"},
      {R"({"fileReceipt":{"_0":)" ID R"(,"_1":2.5,"_2":true}})",
       "fileReceipt._1: expected an integer, found 2.5"},
      {R"({"terminal":{"_0":)" ID R"(,"_1":"bHMK!"}})", "terminal._1: invalid base64 text"},
      {R"({"terminal":{"_0":"not-a-uuid","_1":""}})", "terminal._0: invalid UUID text"},
      {R"({"followIPhoneSimulator":{"_0":"true"}})",
       "followIPhoneSimulator._0: expected a boolean, found a string"},
      {R"({"status":{"_0":null}})", "status._0: required key is missing"},
      {R"({"openMissionControl":{"sessionID":)" ID "}}",
       "openMissionControl.hostTime: required key is missing"},
      {R"({"fileStream":{"_0":)" ID R"(,"_1":{"bytes":{"_0":"aGk"}}}})",
       "fileStream._1: bytes._0: invalid base64 text"},
      {R"({"input":{"_0":{"sessionID":)" ID R"(,"sequence":-1,"event":{"releaseAll":{}}}}})",
       "input._0: InputPacket.sequence: integer -1 is out of range"},
  };
  for (const auto& [json, error] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(decodeFailure(json), error);
  }
}

TEST(SessionMessage, NonFiniteNumbersCannotBeSent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const M cases[] = {
      M::OpenMissionControl{testID, inf},
      M::Cursor{{.hostTime = nan}},
      M::Statistics{{.roundTripMS = nan}},
      M::Input{{.sessionID = testID, .sequence = 1, .event = InputEvent::Move{}, .hostTime = -inf}},
  };
  for (const auto& message : cases) {
    SCOPED_TRACE(message.caseName());
    EXPECT_THROW(message.dataChannelText(), EncodeError);
  }
}

TEST(SessionMessage, DataChannelLimit) {
  // {"status":{"_0":"…"}} spends 20 bytes around its text.
  const auto limit = static_cast<std::size_t>(ProtocolLimits::dataChannelBytes);
  const M largest = M::Status{std::string(limit - 20, 'a')};
  const M over = M::Status{std::string(limit - 19, 'a')};
  const std::string text = largest.dataChannelText();
  EXPECT_EQ(text.size(), limit);
  EXPECT_EQ(M::fromDataChannel(text), largest);

  const auto fault = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const ConnectionFault& f) {
      return f.what();
    }
    return "none";
  };
  EXPECT_EQ(fault([&] { over.dataChannelText(); }), "Message too large.");
  // A receiver refuses an oversized message before it reads a byte of it.
  EXPECT_EQ(fault([&] { M::fromDataChannel(std::string(limit + 1, '{')); }), "Message too large.");
  // Within the limit, text that is no message fails with the JSON decoder's error.
  EXPECT_THROW(M::fromDataChannel(std::string(limit, '{')), DecodeError);
}

}  // namespace
}  // namespace hx
