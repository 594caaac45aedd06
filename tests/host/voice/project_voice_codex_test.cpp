// Calls on Codex's own realtime voice: real per-job clients run the scripted
// app-server stand-in through the terminal helper, on the chat host's manual
// loop. The call's packets, the client's start and end, typed text, and the
// texts of every way the start fails.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "tests/host/voice/voice_calls_fixture.h"
#include "tests/support/log_capture.h"

namespace hx::test {
namespace {

Json handshake() {
  return Json::array({{{"await", "initialize"}},
                      {{"reply", {{"result", {{"userAgent", "fake/1"}}}}}},
                      {{"await", "initialized"}}});
}
Json startedThread() {
  return Json::array(
      {{{"await", "thread/start"}}, {{"reply", {{"result", {{"thread", {{"id", "thr"}}}}}}}}});
}
Json note(const std::string& method, Json params = Json::object()) {
  params["threadId"] = "thr";
  return {{"json", {{"method", method}, {"params", params}}}};
}

class VoiceCodexTest : public VoiceCallsTest {
 protected:
  void SetUp() override {
    VoiceCallsTest::SetUp();
    phone = &caller("Phone");
    call = dial(*phone);
  }

  // Keeps the loop running until the phone got a packet of the kind; every
  // packet it got is kept in `heard`.
  bool hear(const std::string& kind) {
    const auto has = [&] {
      return std::ranges::any_of(heard, [&](const ChatPacket& p) { return p.kind == kind; });
    };
    return loop.runUntil(
        [&] {
          for (ChatPacket& p : packetsTo(*phone)) heard.push_back(std::move(p));
          return has();
        },
        Seconds(30));
  }
  std::string endedText() {
    for (const ChatPacket& p : heard) {
      if (p.kind == "ended" && p.call == call) return p.text.value_or("-");
    }
    return "(none)";
  }

  // The fake app-servers of this test still running.
  int serversRunning() const {
    int count = 0;
    const std::string marker =
        "HX_FAKE_CODEX_SCRIPT=" + (fakeFolder.path() / "script.json").string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = readWholeFile(entry.path() / "cmdline").value_or("");
      if (cmdline.find("fake_app_server.mjs") == std::string::npos) continue;
      if (cmdline.find("app-server") == std::string::npos) continue;
      const std::string stat = readWholeFile(entry.path() / "stat").value_or("");
      if (const auto close = stat.rfind(')');
          close != std::string::npos && stat.substr(close + 2, 1) == "Z")
        continue;
      const std::string environment = readWholeFile(entry.path() / "environ").value_or("");
      if (environment.find(marker) != std::string::npos) ++count;
    }
    return count;
  }

  // The ids of the messages the client wrote, in order, of those its voice
  // writes itself ("voice-…").
  std::vector<std::string> voiceMessages() const {
    std::vector<std::string> out;
    for (const Json& m : fake.messages()) {
      if (!m.contains("id") || !m["id"].is_string()) continue;
      const std::string id = m["id"];
      if (id.starts_with("voice-text-")) {
        out.push_back("voice-text " + m["params"]["input"][0]["text"].get<std::string>());
      } else if (id.starts_with("voice-")) {
        out.push_back(id);
      }
    }
    return out;
  }

  Device* phone = nullptr;
  Uuid call;
  std::vector<ChatPacket> heard;
};

TEST_F(VoiceCodexTest, CallOnCodexVoiceFromOfferToEnd) {
  fake.script(fakeActions({handshake(),
                           startedThread(),
                           {{"await", "thread/realtime/start"}},
                           note("thread/realtime/sdp", {{"sdp", "answer-sdp"}}),
                           note("thread/realtime/started"),
                           note("thread/realtime/itemAdded"),
                           {{"await", "turn/start"}},
                           {{"await", "thread/realtime/stop"}},
                           note("thread/realtime/closed")}));
  offerCall(*phone, call, "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n");
  ASSERT_TRUE(hear("answerSDP"));
  const auto answer = std::ranges::find(heard, std::string("answerSDP"), &ChatPacket::kind);
  EXPECT_EQ(answer->text, "answer-sdp");
  EXPECT_EQ(answer->call, call);
  EXPECT_TRUE(voiceCalls->voiceChecks().contains(call));

  // The client of Codex's voice: the sideband watched, the openai provider.
  const Json runs = fake.runs();
  ASSERT_FALSE(runs.empty());
  const Json& server = runs.back();
  EXPECT_NE(server["argv"].dump().find("model_provider"), std::string::npos) << server.dump();
  EXPECT_FALSE(server["rustLog"].is_null());
  EXPECT_EQ(server["cwd"], host->catalog().at(projectIDs[0]).directory.string());

  ASSERT_TRUE(
      loop.runUntil([&] { return record(call) && record(call)->realtimeReady; }, Seconds(30)));
  // The room took the call's new thread, named for the call.
  EXPECT_EQ(host->rooms().at(record(call)->room).thread, "thr");
  // Codex's voice takes no candidates of the phone.
  ChatPacket candidate = callPacket("voiceICE", call);
  candidate.iceCandidate =
      VoiceICECandidatePayload{.sdp = "candidate:1 1 udp 1 127.0.0.1 9 typ host"};
  packetFrom(*phone, candidate);
  EXPECT_TRUE(record(call)->earlyICE.empty());

  packetFrom(*phone, callPacket("connected", call));
  ASSERT_TRUE(hear("state"));
  EXPECT_EQ(std::ranges::find(heard, std::string("state"), &ChatPacket::kind)->text, "In call");

  ChatPacket text{.kind = "text"};
  text.room = record(call)->room;
  text.project = projectIDs[0];
  text.text = "  what changed?  ";
  packetFrom(*phone, text);
  const pid_t serverPID = record(call)->rpc->pid();
  ASSERT_TRUE(loop.runUntil([&] { return voiceMessages().size() >= 3; }, Seconds(30)));
  for (const std::string& line : lineTexts(heard)) EXPECT_NE(line, "system: Call is connecting.");

  packetFrom(*phone, callPacket("end", call));
  ASSERT_TRUE(hear("ended"));
  EXPECT_EQ(endedText(), "Call ended \u00B7 0s");
  // The session's own close after the end changes nothing; the client goes.
  ASSERT_TRUE(loop.runUntil([&] { return processesInGroup(serverPID).empty(); }, Seconds(30)));
  EXPECT_EQ(voiceMessages(), (std::vector<std::string>{"voice-start", "voice-name",
                                                       "voice-text what changed?", "voice-stop"}));
}

TEST_F(VoiceCodexTest, EndWhileTheClientStartsOpensNoSession) {
  LogCapture log;
  // The feature probe hangs, so the client's start waits for its time limit.
  fake.features("", true);
  CodexFeatureProbe::forgetRemembered();
  fake.script(handshake());
  offerCall(*phone, call);
  ASSERT_TRUE(loop.runUntil([&] { return !fake.runs().empty(); }, Seconds(30)));
  // Typed text is handled meanwhile: the voice is not ready.
  ChatPacket text{.kind = "text"};
  text.room = record(call)->room;
  text.project = projectIDs[0];
  text.text = "hello";
  packetFrom(*phone, text);
  EXPECT_EQ(lineTexts(packetsTo(*phone)), std::vector<std::string>{"system: Call is connecting."});
  EXPECT_FALSE(record(call)->rpc);

  packetFrom(*phone, callPacket("end", call));
  EXPECT_FALSE(record(call));
  pass(Seconds(3));
  ASSERT_TRUE(loop.runUntil([&] { return log.contains("client closed"); }, Seconds(30)));
  ASSERT_TRUE(loop.runUntil([&] { return serversRunning() == 0; }, Seconds(30)));
  EXPECT_TRUE(fake.messages().empty()) << fake.messages().dump();
}

TEST_F(VoiceCodexTest, TheBridgeGetsAPlainClientItEnds) {
  provider =
      HostThirdPartyVoiceRuntimeConfig{.endpointURL = "wss://voice.example/v1", .apiKey = "k"};
  fake.script(handshake());
  offerCall(*phone, call);
  ASSERT_TRUE(loop.runUntil([&] { return !bridges.empty() && bridges[0]->started; }, Seconds(30)));
  const std::shared_ptr<StudioCLI> client = bridges[0]->started->rpc;
  ASSERT_TRUE(client);
  // Neither the sideband nor the provider override: the bridge speaks to
  // the speech service itself.
  const Json server = fake.runs().back();
  EXPECT_EQ(server["argv"].dump().find("model_provider"), std::string::npos) << server.dump();
  EXPECT_TRUE(server["rustLog"].is_null());
  // Not the call's: typed text goes to the bridge alone.
  EXPECT_FALSE(record(call)->rpc);
  const pid_t serverPID = client->pid();
  packetFrom(*phone, callPacket("end", call));
  EXPECT_EQ(bridges[0]->stops, 1);
  ASSERT_TRUE(loop.runUntil([&] { return processesInGroup(serverPID).empty(); }, Seconds(30)));
}

struct StartFailure {
  const char* name;
  std::function<void(VoiceCodexTest&)> arrange;
  Json script;
  std::string text;
};

class VoiceCodexFailureTest : public VoiceCodexTest,
                              public testing::WithParamInterface<StartFailure> {
 public:
  using VoiceCodexTest::codexCLI;
  using VoiceCodexTest::host;
  using VoiceCodexTest::projectIDs;
};

VoiceCodexFailureTest& failing(VoiceCodexTest& t) { return static_cast<VoiceCodexFailureTest&>(t); }

const StartFailure startFailures[] = {
    {"NoCodexTool", [](VoiceCodexTest& t) { failing(t).codexCLI = "/nowhere/codex"; },
     Json::array(), "Codex CLI not found on the computer."},
    {"ProjectFolderGone",
     [](VoiceCodexTest& t) {
       std::filesystem::remove_all(
           failing(t).host->catalog().at(failing(t).projectIDs[0]).directory);
     },
     Json::array(), "Can't access this project folder."},
    {"VoiceRefusedForTheAccount", [](VoiceCodexTest&) {},
     fakeActions({handshake(),
                  startedThread(),
                  {{"await", "thread/realtime/start"}},
                  {{"reply", {{"error", {{"code", -32000}, {"message", "401 Unauthorized"}}}}}}}),
     "Codex voice is unavailable."},
    {"OutputEndsDuringTheStart", [](VoiceCodexTest&) {},
     fakeActions({handshake(), {{"closeOutput", true}}}), "Couldn't start voice."},
    {"SessionClosedBeforeInCall", [](VoiceCodexTest&) {},
     fakeActions({handshake(),
                  startedThread(),
                  {{"await", "thread/realtime/start"}},
                  note("thread/realtime/closed")}),
     "Voice connection closed."},
};

TEST_P(VoiceCodexFailureTest, StartFailureEndsTheCall) {
  const StartFailure& c = GetParam();
  c.arrange(*this);
  fake.script(c.script);
  offerCall(*phone, call);
  ASSERT_TRUE(hear("ended")) << c.name;
  EXPECT_EQ(endedText(), c.text);
  EXPECT_EQ(lineTexts(heard), std::vector<std::string>{"call: " + c.text});
  EXPECT_FALSE(record(call));
  ASSERT_TRUE(loop.runUntil([&] { return serversRunning() == 0; }, Seconds(30)));
}

INSTANTIATE_TEST_SUITE_P(Calls, VoiceCodexFailureTest, testing::ValuesIn(startFailures),
                         [](const testing::TestParamInfo<StartFailure>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace hx::test
