// A call's life after the dial: the timers in virtual time, entering "In
// call", the end and its line, the packet rows' checks, typed text during a
// call, and what the voice's events make of the room. The voice here is the
// recording bridge (no Codex tool, so none is attached).

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/codex/rpc/studio_errors.h"
#include "tests/host/voice/voice_calls_fixture.h"

namespace hx::test {
namespace {

class VoiceCallTest : public VoiceCallsTest {
 protected:
  void SetUp() override {
    VoiceCallsTest::SetUp();
    phone = &caller("Phone");
    call = dial(*phone);
  }

  // "state"/"ended" packets for the call, described, and the room's "call"
  // lines, in the order the phone got them.
  std::vector<std::string> callNews() {
    std::vector<std::string> out;
    for (const ChatPacket& p : packetsTo(*phone)) {
      if (p.kind == "lines") {
        for (const std::string& line : lineTexts({p})) out.push_back(line);
      } else if (p.call == call && (p.kind == "state" || p.kind == "ended")) {
        out.push_back(p.kind + " " + p.text.value_or("-"));
      }
    }
    return out;
  }

  VoiceICECandidatePayload candidate(int index, std::size_t bytes = 40) {
    std::string sdp = "candidate:" + std::to_string(index) + " 1 udp 1 127.0.0.1 9 typ host";
    sdp.resize(std::max(bytes, sdp.size()), ' ');
    return VoiceICECandidatePayload{.sdp = sdp, .sdpMLineIndex = index % 3, .sdpMid = "0"};
  }
  void candidateFrom(Device& d, const VoiceICECandidatePayload& payload) {
    ChatPacket p = callPacket("voiceICE", call);
    p.iceCandidate = payload;
    packetFrom(d, p);
  }

  Device* phone = nullptr;
  Uuid call;
};

// --- Timers and ends ---------------------------------------------------------------

struct TimerCase {
  const char* name;
  std::function<void(VoiceCallTest&, const Uuid&)> steps;
  // What the phone heard about the call, from the dial's packets on.
  std::vector<std::string> news;
};

class VoiceTimerTest : public VoiceCallTest, public testing::WithParamInterface<TimerCase> {
 public:
  using VoiceCallTest::bridgedCall;
  using VoiceCallTest::bridgeEvent;
  using VoiceCallTest::callPacket;
  using VoiceCallTest::host;
  using VoiceCallTest::packetFrom;
  using VoiceCallTest::pass;
  using VoiceCallTest::phone;
  using VoiceCallTest::record;
};

VoiceTimerTest& of(VoiceCallTest& t) { return static_cast<VoiceTimerTest&>(t); }

const TimerCase timerCases[] = {
    {"NoAnswerAfter55Seconds",
     [](VoiceCallTest& t, const Uuid& call) {
       of(t).pass(Seconds(54));
       EXPECT_TRUE(of(t).record(call));
       of(t).pass(Seconds(1));
     },
     {"call: No answer", "ended No answer"}},
    {"VoiceTimedOutWithMedia",
     [](VoiceCallTest& t, const Uuid& call) {
       of(t).bridgedCall(*of(t).phone, call);
       of(t).packetFrom(*of(t).phone, of(t).callPacket("connected", call));
       of(t).pass(Seconds(30));
     },
     {"call: Voice timed out.", "ended Voice timed out."}},
    {"ConnectionTimedOutWithoutMedia",
     [](VoiceCallTest& t, const Uuid& call) {
       of(t).bridgedCall(*of(t).phone, call);
       of(t).pass(Seconds(29));
       of(t).pass(Seconds(1));
     },
     {"call: Connection timed out. Try again.", "ended Connection timed out. Try again."}},
    {"InCallOnceMediaFirst",
     [](VoiceCallTest& t, const Uuid& call) {
       auto bridge = of(t).bridgedCall(*of(t).phone, call);
       of(t).packetFrom(*of(t).phone, of(t).callPacket("connected", call));
       of(t).bridgeEvent(*bridge, StudioVoiceEvent::Ready{});
       of(t).pass(Seconds(120));
     },
     {"state In call"}},
    {"InCallOnceVoiceFirst",
     [](VoiceCallTest& t, const Uuid& call) {
       auto bridge = of(t).bridgedCall(*of(t).phone, call);
       of(t).bridgeEvent(*bridge, StudioVoiceEvent::Ready{});
       of(t).packetFrom(*of(t).phone, of(t).callPacket("connected", call));
       of(t).pass(Seconds(120));
     },
     {"state In call"}},
    {"TimersAfterTheEndChangeNothing",
     [](VoiceCallTest& t, const Uuid& call) {
       of(t).bridgedCall(*of(t).phone, call);
       of(t).host->endCall(call, "Gone");
       of(t).pass(Seconds(120));
     },
     {"call: Gone", "ended Gone"}},
    {"DurationOfTheCall",
     [](VoiceCallTest& t, const Uuid& call) {
       auto bridge = of(t).bridgedCall(*of(t).phone, call);
       of(t).bridgeEvent(*bridge, StudioVoiceEvent::Ready{});
       of(t).packetFrom(*of(t).phone, of(t).callPacket("connected", call));
       of(t).pass(Seconds(42.9));
       of(t).packetFrom(*of(t).phone, of(t).callPacket("end", call));
     },
     {"state In call", "call: Call ended \u00B7 42s", "ended Call ended \u00B7 42s"}},
    {"EndingTwiceSendsNothing",
     [](VoiceCallTest& t, const Uuid& call) {
       of(t).host->endCall(call, "Once");
       of(t).host->endCall(call, "Twice");
       of(t).packetFrom(*of(t).phone, of(t).callPacket("end", call));
     },
     {"call: Once", "ended Once"}},
};

TEST_P(VoiceTimerTest, Timers) {
  const TimerCase& c = GetParam();
  c.steps(*this, call);
  EXPECT_EQ(callNews(), c.news);
  // However the call went, no timer of it is left once it ended.
  if (!record(call)) {
    EXPECT_FALSE(voiceCalls->deadlines().contains(call));
    EXPECT_FALSE(voiceCalls->voiceChecks().contains(call));
    for (const auto& bridge : bridges) EXPECT_EQ(bridge->stops, 1);
  } else {
    EXPECT_TRUE(record(call)->connected);
    EXPECT_TRUE(voiceCalls->deadlines().empty());
    EXPECT_TRUE(voiceCalls->voiceChecks().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, VoiceTimerTest, testing::ValuesIn(timerCases),
                         [](const testing::TestParamInfo<TimerCase>& info) {
                           return info.param.name;
                         });

TEST_F(VoiceCallTest, CallDurationSuffixIsWholeSecondsNeverNegative) {
  const WallTime connected = WallTime::fromReferenceSeconds(1000);
  const std::pair<double, std::string> cases[] = {{1042.9, " \u00B7 42s"},
                                                  {1000.0, " \u00B7 0s"},
                                                  {999.0, " \u00B7 0s"},
                                                  {4600.5, " \u00B7 3600s"}};
  for (const auto& [now, text] : cases) {
    EXPECT_EQ(ProjectVoiceCalls::callDurationSuffix(connected, WallTime::fromReferenceSeconds(now)),
              text)
        << now;
  }
}

TEST_F(VoiceCallTest, EndsGoThroughTheHostAndItsDisconnectGrace) {
  auto bridge = bridgedCall(*phone, call);
  bridgeEvent(*bridge, StudioVoiceEvent::Ready{});
  packetFrom(*phone, callPacket("connected", call));
  packetsTo(*phone);
  // The phone's session goes: the host's grace timer runs.
  host->handleDeviceDisconnect(phone->id);
  ASSERT_TRUE(host->deadlines().contains(call));
  // The voice closes meanwhile: the end cancels the host's grace too.
  bridgeEvent(*bridge, StudioVoiceEvent::Closed{});
  EXPECT_FALSE(record(call));
  EXPECT_FALSE(host->deadlines().contains(call));
}

// --- The packet rows -----------------------------------------------------------------

TEST_F(VoiceCallTest, CallStatusAnswersEveryone) {
  Device& stranger = caller("Stranger");
  const auto status = [&](Device& d, const Uuid& id) {
    packetFrom(d, callPacket("callStatus", id));
    const std::vector<ChatPacket> answers = packetsTo(d);
    EXPECT_EQ(answers.size(), 1u);
    if (!answers.empty()) {
      EXPECT_EQ(answers[0].call, id);
    }
    return answers.empty() ? std::string() : answers[0].kind + " " + answers[0].text.value_or("-");
  };
  EXPECT_EQ(status(*phone, call), "state Connecting");
  EXPECT_EQ(status(stranger, call), "ended Call ended");
  const Uuid unknown = Uuid::random();
  EXPECT_EQ(status(*phone, unknown), "ended Call ended");

  auto bridge = bridgedCall(*phone, call);
  bridgeEvent(*bridge, StudioVoiceEvent::Ready{});
  packetFrom(*phone, callPacket("connected", call));
  packetsTo(*phone);
  EXPECT_EQ(status(*phone, call), "state In call");
  // Without a call id nothing answers.
  ChatPacket bare{.kind = "callStatus"};
  packetFrom(*phone, bare);
  EXPECT_TRUE(packetsTo(*phone).empty());
}

TEST_F(VoiceCallTest, OfferTakenOnceFromThePhoneUnderTheLimit) {
  provider =
      HostThirdPartyVoiceRuntimeConfig{.endpointURL = "wss://voice.example/v1", .apiKey = "k"};
  codexCLI.reset();
  Device& other = caller("Tablet");
  const std::string sdp = "v=0\r\n";
  const auto offerOf = [&](std::size_t bytes) {
    return sdp + std::string(bytes - sdp.size(), 'a');
  };

  offerCall(other, call, offerOf(100));
  offerCall(*phone, call, offerOf(ProjectVoiceCalls::maxOfferBytes + 1));
  ChatPacket noText = callPacket("offer", call);
  packetFrom(*phone, noText);
  EXPECT_FALSE(record(call)->accepted);
  EXPECT_TRUE(bridges.empty());

  offerCall(*phone, call, offerOf(ProjectVoiceCalls::maxOfferBytes));
  ASSERT_TRUE(record(call)->accepted);
  ASSERT_EQ(bridges.size(), 1u);
  ASSERT_TRUE(bridges[0]->started);
  EXPECT_EQ(bridges[0]->started->offer.size(), ProjectVoiceCalls::maxOfferBytes);
  EXPECT_EQ(bridges[0]->started->config.preset, ThirdPartyVoicePreset::custom);
  EXPECT_FALSE(bridges[0]->started->rpc);
  // The room has no thread: a new one is named after the project.
  EXPECT_EQ(bridges[0]->started->options.title, "App \u00B7 Call");
  EXPECT_FALSE(bridges[0]->started->options.thread);
  EXPECT_EQ(bridges[0]->started->options.effort, "low");

  offerCall(*phone, call, offerOf(200));
  EXPECT_EQ(bridges.size(), 1u);
  EXPECT_EQ(bridges[0]->started->offer.size(), ProjectVoiceCalls::maxOfferBytes);
}

TEST_F(VoiceCallTest, EarlyCandidatesReachTheBridgeInOrderOnce) {
  provider =
      HostThirdPartyVoiceRuntimeConfig{.endpointURL = "wss://voice.example/v1", .apiKey = "k"};
  codexCLI.reset();
  Device& other = caller("Tablet");
  candidateFrom(other, candidate(999));
  candidateFrom(*phone, candidate(998, ProjectVoiceCalls::maxCandidateBytes + 1));
  std::vector<VoiceICECandidatePayload> sent;
  for (int i = 0; i < 130; ++i) {
    sent.push_back(candidate(i, i == 0 ? ProjectVoiceCalls::maxCandidateBytes : 40));
    candidateFrom(*phone, sent.back());
  }
  EXPECT_EQ(record(call)->earlyICE.size(), ProjectVoiceCalls::maxEarlyCandidates);

  offerCall(*phone, call);
  ASSERT_EQ(bridges.size(), 1u);
  EXPECT_EQ(bridges[0]->candidates,
            std::vector<VoiceICECandidatePayload>(sent.begin(), sent.begin() + 128));
  EXPECT_TRUE(record(call)->earlyICE.empty());
  // Once the bridge exists, each candidate goes straight to it.
  candidateFrom(*phone, candidate(500));
  ASSERT_EQ(bridges[0]->candidates.size(), 129u);
  EXPECT_EQ(bridges[0]->candidates.back(), candidate(500));
}

TEST_F(VoiceCallTest, CodexVoiceKeepsNoCandidates) {
  codexCLI.reset();
  for (int i = 0; i < 3; ++i) candidateFrom(*phone, candidate(i));
  EXPECT_TRUE(record(call)->earlyICE.empty());
  // Without the Codex tool the offer ends the call at once.
  offerCall(*phone, call);
  EXPECT_EQ(callNews(), (std::vector<std::string>{"call: Codex CLI not found on the computer.",
                                                  "ended Codex CLI not found on the computer."}));
  EXPECT_TRUE(bridges.empty());
}

TEST_F(VoiceCallTest, EndReasons) {
  struct Case {
    const char* name;
    bool inCall;
    std::optional<std::string> text;
    std::string reason;
  };
  const Case cases[] = {
      {"before In call", false, std::nullopt, "Call canceled"},
      {"in call", true, std::nullopt, "Call ended \u00B7 0s"},
      {"the device's text", false, "Busy now", "Busy now"},
      {"an empty text", false, "", ""},
  };
  Device& stranger = caller("Stranger");
  for (const Case& c : cases) {
    if (c.inCall) {
      auto bridge = bridgedCall(*phone, call);
      bridgeEvent(*bridge, StudioVoiceEvent::Ready{});
      packetFrom(*phone, callPacket("connected", call));
      packetsTo(*phone);
    }
    packetFrom(stranger, callPacket("end", call, "not yours"));
    ASSERT_TRUE(record(call)) << c.name;
    packetFrom(*phone, callPacket("end", call, c.text));
    EXPECT_EQ(callNews(), (std::vector<std::string>{"call: " + c.reason, "ended " + c.reason}))
        << c.name;
    EXPECT_FALSE(record(call)) << c.name;
    call = dial(*phone);
  }
}

TEST_F(VoiceCallTest, ConnectedOnlyFromThePhoneAfterItsOffer) {
  auto bridge = bridgedCall(*phone, call);
  packetsTo(*phone);
  bridgeEvent(*bridge, StudioVoiceEvent::Ready{});
  // A second call, not offered yet: its "connected" is dropped.
  Device& tablet = caller("Tablet");
  const Uuid second = dial(tablet);
  packetFrom(tablet, callPacket("connected", second));
  EXPECT_FALSE(record(second)->mediaReady);
  // From another device than the phone, too.
  packetFrom(tablet, callPacket("connected", call));
  EXPECT_FALSE(record(call)->mediaReady);
  EXPECT_TRUE(packetsTo(*phone).empty());
  packetFrom(*phone, callPacket("connected", call));
  EXPECT_EQ(callNews(), std::vector<std::string>{"state In call"});
}

TEST_F(VoiceCallTest, BridgeStartFailuresEndTheCall) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::optional<std::string> cli;
    std::string text;
  };
  const Case cases[] = {
      {"a voice error",
       std::make_exception_ptr(StudioVoiceError(StudioVoiceError::Kind::connection)), std::nullopt,
       "Couldn't connect to Codex voice."},
      {"a launch error",
       std::make_exception_ptr(StudioLaunchError(StudioLaunchError::Kind::directory)), std::nullopt,
       "Can't access this project folder."},
      {"any other error", std::make_exception_ptr(std::runtime_error("connect: refused")),
       std::nullopt, "Couldn't start voice. Check the computer's network."},
      {"the attached client fails to start", nullptr, "/nowhere/codex",
       "Codex CLI not found on the computer."},
  };
  provider =
      HostThirdPartyVoiceRuntimeConfig{.endpointURL = "wss://voice.example/v1", .apiKey = "k"};
  for (const Case& c : cases) {
    codexCLI = c.cli;
    bridgeStartFailure = c.failure;
    const std::size_t made = bridges.size();
    offerCall(*phone, call);
    ASSERT_EQ(bridges.size(), made + 1) << c.name;
    loop.runUntil([&] { return !record(call); }, Seconds(10));
    EXPECT_EQ(callNews(), (std::vector<std::string>{"call: " + c.text, "ended " + c.text}))
        << c.name;
    EXPECT_EQ(bridges.back()->stops, 1) << c.name;
    EXPECT_EQ(bridges.back()->started.has_value(), c.cli == std::nullopt) << c.name;
    call = dial(*phone);
  }
}

// --- Typed text during a call -------------------------------------------------------------

TEST_F(VoiceCallTest, TypedTextGoesToAReadyBridgeElseTheRoomHearsItIsConnecting) {
  auto bridge = bridgedCall(*phone, call);
  const Uuid roomID = record(call)->room;
  const auto type = [&](const std::string& text) {
    ChatPacket p{.kind = "text"};
    p.room = roomID;
    p.project = projectIDs[0];
    p.text = text;
    packetFrom(*phone, p);
    std::vector<std::string> system;
    for (const std::string& line : lineTexts(packetsTo(*phone))) {
      if (line.starts_with("system: ")) system.push_back(line);
    }
    return system;
  };
  EXPECT_EQ(type("before ready"), std::vector<std::string>{"system: Call is connecting."});
  bridgeEvent(*bridge, StudioVoiceEvent::Ready{});
  EXPECT_TRUE(type("hello there").empty());
  bridge->takesText = false;
  EXPECT_EQ(type("refused"), std::vector<std::string>{"system: Call is connecting."});
  EXPECT_EQ(bridge->texts, (std::vector<std::string>{"hello there", "refused"}));
}

// --- The voice's events in the room ---------------------------------------------------------

class VoiceRoomEventsTest : public VoiceCallTest {
 protected:
  void SetUp() override {
    VoiceCallTest::SetUp();
    bridge = bridgedCall(*phone, call);
    roomID = record(call)->room;
    packetsTo(*phone);
  }
  // The lines the room's members got: "role: text @turn".
  std::vector<std::string> roomLines(const std::vector<ChatPacket>& packets) {
    std::vector<std::string> out;
    for (const ChatPacket& p : packets) {
      if (p.kind != "lines" || !p.lines) continue;
      for (const ChatLine& line : *p.lines) {
        out.push_back(line.role + ": " + std::to_string(line.text.size()) + " @" +
                      line.codexTurnID.value_or("-") + " " + p.turnID.value_or("-"));
      }
    }
    return out;
  }
  std::shared_ptr<FakeVoiceBridge> bridge;
  Uuid roomID;
};

TEST_F(VoiceRoomEventsTest, LinesAreCutInPiecesAndEmptyOnesPostNothing) {
  bridgeEvent(*bridge, StudioVoiceEvent::Line{"user", std::string(9000, 'a')});
  bridgeEvent(*bridge, StudioVoiceEvent::Line{"assistant", ""});
  bridgeEvent(*bridge, StudioVoiceEvent::Result{"", "t1"});
  bridgeEvent(*bridge, StudioVoiceEvent::Result{"done", "t1"});
  EXPECT_EQ(roomLines(packetsTo(*phone)),
            (std::vector<std::string>{"user: 4000 @- -", "user: 4000 @- -", "user: 1000 @- -",
                                      "assistant: 4 @t1 t1"}));
}

TEST_F(VoiceRoomEventsTest, ThreadBindsTheRoomOnce) {
  bridgeEvent(*bridge, StudioVoiceEvent::Thread{""});
  EXPECT_TRUE(packetsTo(*phone).empty());
  bridgeEvent(*bridge, StudioVoiceEvent::Thread{"thr-1"});
  EXPECT_EQ(host->rooms().at(roomID).thread, "thr-1");
  const std::vector<ChatPacket> first = packetsTo(*phone);
  ASSERT_EQ(kinds(first), std::vector<std::string>{"thread"});
  EXPECT_EQ(first[0].thread, "thr-1");
  EXPECT_FALSE(first[0].turnID);
  bridgeEvent(*bridge, StudioVoiceEvent::Thread{"thr-1"});
  EXPECT_TRUE(packetsTo(*phone).empty());
  // Turns of the room's thread reach the room.
  bridgeEvent(*bridge, StudioVoiceEvent::TurnStarted{"t1"});
  bridgeEvent(*bridge, StudioVoiceEvent::TurnCompleted{"t1"});
  const std::vector<ChatPacket> turns = packetsTo(*phone);
  ASSERT_EQ(kinds(turns), (std::vector<std::string>{"thread", "thread"}));
  EXPECT_EQ(turns[0].turnID, "t1");
}

TEST_F(VoiceRoomEventsTest, ATemporaryThreadKeepsItsTurnsOutOfTheRoom) {
  bridgeEvent(*bridge, StudioVoiceEvent::TemporaryThread{});
  EXPECT_TRUE(record(call)->temporaryThread);
  bridgeEvent(*bridge, StudioVoiceEvent::TurnStarted{"t1"});
  bridgeEvent(*bridge, StudioVoiceEvent::Result{"answer", "t1"});
  bridgeEvent(*bridge, StudioVoiceEvent::TurnCompleted{"t1"});
  const std::vector<ChatPacket> packets = packetsTo(*phone);
  EXPECT_EQ(kinds(packets), std::vector<std::string>{"lines"});
  EXPECT_EQ(roomLines(packets), std::vector<std::string>{"assistant: 6 @- -"});
}

TEST_F(VoiceRoomEventsTest, AnExistingThreadsTitleNamesTheRoom) {
  const std::string before = host->rooms().at(roomID).name;
  const auto existing = [&](std::optional<std::string> title) {
    StudioCLIThreadSnapshot snapshot;
    snapshot.title = std::move(title);
    bridgeEvent(*bridge, StudioVoiceEvent::ExistingThread{snapshot});
    return kinds(packetsTo(*phone));
  };
  EXPECT_TRUE(existing(std::nullopt).empty());
  EXPECT_TRUE(existing("").empty());
  EXPECT_TRUE(existing(before).empty());
  EXPECT_EQ(host->rooms().at(roomID).name, before);
  std::string title;
  for (int i = 0; i < 100; ++i) title += static_cast<char>('a' + i % 26);
  EXPECT_EQ(existing(title), std::vector<std::string>{"thread"});
  EXPECT_EQ(host->rooms().at(roomID).name, title.substr(0, 60));
}

TEST_F(VoiceRoomEventsTest, EventsOfAnEndedCallOrAnotherRoomChangeNothing) {
  // The bridge is ended too; what it still reports finds no call.
  const StudioVoiceEventHandler onEvent = bridge->onEvent;
  host->endCall(call, "Done");
  packetsTo(*phone);
  const StudioVoiceEvent::Case events[] = {
      StudioVoiceEvent::Answer{"late"},
      StudioVoiceEvent::IceCandidate{candidate(1)},
      StudioVoiceEvent::Line{"user", "late"},
      StudioVoiceEvent::Thread{"thr-late"},
      StudioVoiceEvent::Ready{},
      StudioVoiceEvent::Failed{"late"},
      StudioVoiceEvent::Closed{},
  };
  for (const auto& event : events) blockOn(loop, onEvent(StudioVoiceEvent{event}));
  loop.runUntilIdle();
  EXPECT_TRUE(packetsTo(*phone).empty());
  EXPECT_FALSE(host->rooms().at(roomID).hasThread());
  EXPECT_TRUE(voiceCalls->voiceChecks().empty());

  // A live call's event for a room that is not its own.
  const Uuid next = dial(*phone);
  voiceCalls->handleVoiceEvent(StudioVoiceEvent{StudioVoiceEvent::Line{"user", "elsewhere"}}, next,
                               Uuid::random());
  EXPECT_TRUE(packetsTo(*phone).empty());
}

TEST_F(VoiceRoomEventsTest, AnswerAndCandidatesGoToThePhone) {
  // The fixture's answer already went out; another one's voice check
  // replaces the first.
  ASSERT_TRUE(voiceCalls->voiceChecks().contains(call));
  pass(Seconds(10));
  bridgeEvent(*bridge, StudioVoiceEvent::IceCandidate{candidate(7)});
  bridgeEvent(*bridge, StudioVoiceEvent::Answer{"second"});
  const std::vector<ChatPacket> packets = packetsTo(*phone);
  ASSERT_EQ(kinds(packets), (std::vector<std::string>{"voiceICE", "answerSDP"}));
  EXPECT_EQ(packets[0].iceCandidate, candidate(7));
  EXPECT_EQ(packets[1].text, "second");
  pass(Seconds(29));
  EXPECT_TRUE(record(call));
  pass(Seconds(1));
  EXPECT_FALSE(record(call));
}

TEST_F(VoiceRoomEventsTest, FailedAndClosedEndTheCall) {
  struct Case {
    const char* name;
    bool inCall;
    StudioVoiceEvent::Case event;
    std::string text;
  };
  const Case cases[] = {
      {"failure", false, StudioVoiceEvent::Failed{"The service hung up."}, "The service hung up."},
      {"closed before In call", false, StudioVoiceEvent::Closed{}, "Voice connection closed."},
      {"closed in call", true, StudioVoiceEvent::Closed{}, "Call ended \u00B7 3s"},
  };
  for (const Case& c : cases) {
    if (c.inCall) {
      bridgeEvent(*bridge, StudioVoiceEvent::Ready{});
      packetFrom(*phone, callPacket("connected", call));
      pass(Seconds(3));
    }
    packetsTo(*phone);
    bridgeEvent(*bridge, c.event);
    EXPECT_EQ(callNews(), (std::vector<std::string>{"call: " + c.text, "ended " + c.text}))
        << c.name;
    call = dial(*phone);
    bridge = bridgedCall(*phone, call);
    packetsTo(*phone);
  }
}

}  // namespace
}  // namespace hx::test
