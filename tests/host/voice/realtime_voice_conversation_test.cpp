// The bridge's conversation with the speech service, on the loopback engine
// and fake sockets in virtual time: OpenAI-style events and Gemini Live
// messages as the device's audio, the phone's "oai-events" channel and the
// owner's lines; the tool calls without a Codex client; the instructions;
// and the bounds on what the service controls.

#include <gtest/gtest.h>

#include "core/codec/base64.h"
#include "core/codec/json_codec.h"
#include "host/voice/host_realtime_voice_bridge.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/relay/fake_websocket.h"

namespace hx {
namespace {

// What reached the owner, with the number of phone events sent before it.
struct OwnerEvent {
  StudioVoiceEvent event;
  std::size_t phoneEventsBefore = 0;
};

const std::string kBarePcm = base64Encode(Bytes(480, 7));
const std::string kRunningAnswer =
    R"({"status":"running","message":"[BACKEND] Task started in local Codex workspace. Briefly tell the user you are checking/executing it now; authoritative results will arrive shortly prefixed with [BACKEND]."})";
const std::string kUnavailableAnswer =
    R"({"status":"unavailable","message":"[BACKEND] The workspace task was not dispatched. Ask for a concrete task or retry it in the project chat."})";
const std::string kIdleAnswer =
    R"({"status":"idle","message":"[BACKEND] No active workspace task was running."})";

class RealtimeConversationTest : public ::testing::Test {
 protected:
  RealtimeConversationTest() {
    bridge = HostRealtimeVoiceBridge::create(
        loop, {.makeFactory = [this](std::shared_ptr<webrtc::AudioDevice>) { return factory; },
               .sockets = sockets,
               .deviceTimerLoop = &loop});
  }
  ~RealtimeConversationTest() override { bridge->stop(); }

  static HostThirdPartyVoiceRuntimeConfig openAI() {
    return {ThirdPartyVoicePreset::openAI, "wss://api.example/v1/realtime", "m1", "", "sk"};
  }
  static HostThirdPartyVoiceRuntimeConfig gemini() {
    return {ThirdPartyVoicePreset::geminiLive, "wss://g.example/ws", "g1", "", "gk"};
  }

  // Starts the bridge and opens the phone's channel.
  void start(HostThirdPartyVoiceRuntimeConfig config = openAI()) {
    bool started = false;
    spawn(loop, "start", [this, config, &started]() -> Task<void> {
      Task<void> starting =
          bridge->start("v=0\r\n", {}, config, {}, nullptr,
                        [this](StudioVoiceEvent e) { return note(this, std::move(e)); });
      co_await std::move(starting);
      started = true;
    });
    loop.runUntilIdle();
    ASSERT_TRUE(started);
    channel = factory->connections.back()->openChannelFromPeer("oai-events");
    loop.runUntilIdle();
    sentBefore = socket().sent.size();
  }

  static Task<void> note(RealtimeConversationTest* test, StudioVoiceEvent event) {
    test->owner.push_back({std::move(event), test->channel ? test->channel->sent.size() : 0});
    co_return;
  }

  void deliver(const Json& message) {
    socket().deliver(message);
    loop.runUntilIdle();
  }

  test::FakeConnection& socket() { return sockets->last(); }

  std::vector<Json> phone() const {
    std::vector<Json> out;
    for (const auto& sent : channel->sent)
      out.push_back(parseJson(std::string(sent.data.begin(), sent.data.end())));
    return out;
  }
  std::vector<std::string> phoneTypes() const {
    std::vector<std::string> out;
    for (const Json& e : phone()) out.push_back(e["type"]);
    return out;
  }
  std::vector<StudioVoiceEvent::Line> lines() const {
    std::vector<StudioVoiceEvent::Line> out;
    for (const auto& e : owner)
      if (const auto* line = std::get_if<StudioVoiceEvent::Line>(&e.event.value))
        out.push_back(*line);
    return out;
  }
  std::vector<std::string> failures() const {
    std::vector<std::string> out;
    for (const auto& e : owner)
      if (const auto* failed = std::get_if<StudioVoiceEvent::Failed>(&e.event.value))
        out.push_back(failed->text);
    return out;
  }
  // What the bridge sent the service since start.
  std::vector<Json> sentToService() const {
    std::vector<Json> out;
    for (std::size_t i = sentBefore; i < sockets->last().sent.size(); ++i)
      out.push_back(sockets->last().sentJson(i));
    return out;
  }
  // The tool answers sent since start, OpenAI-style: call id and output.
  std::vector<std::pair<std::string, std::string>> answers() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Json& m : sentToService()) {
      if (m.value("type", "") == "conversation.item.create" &&
          m["item"]["type"] == "function_call_output")
        out.emplace_back(m["item"]["call_id"], m["item"]["output"]);
    }
    return out;
  }

  ManualEventLoop loop;
  std::shared_ptr<test::FakePeerConnectionFactory> factory =
      std::make_shared<test::FakePeerConnectionFactory>(loop);
  std::shared_ptr<test::FakeWebSocketConnector> sockets =
      std::make_shared<test::FakeWebSocketConnector>(loop);
  std::shared_ptr<HostRealtimeVoiceBridge> bridge;
  std::shared_ptr<test::FakeDataChannel> channel;
  std::vector<OwnerEvent> owner;
  std::size_t sentBefore = 0;
};

TEST_F(RealtimeConversationTest, WithoutACodexClientNoThreadIsPreparedAndNoToolsAreOffered) {
  start();
  ASSERT_EQ(owner.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<StudioVoiceEvent::Answer>(owner[0].event.value));
  EXPECT_FALSE(bridge->hasBackendTask());
  const Json session = socket().sentJson(0)["session"];
  EXPECT_FALSE(session.contains("tools"));
  EXPECT_FALSE(session.contains("tool_choice"));
}

TEST_F(RealtimeConversationTest, ModelAudioIsQueuedAndItsStartAndStopToldOnce) {
  start();
  deliver({{"type", "response.audio.delta"}, {"delta", kBarePcm}});
  deliver({{"type", "response.output_audio.delta"}, {"delta", kBarePcm}});
  deliver({{"type", "response.audio.delta"}, {"delta", "not base64!"}});
  deliver({{"type", "response.audio.delta"}, {"delta", 5}});
  // 480 bytes at 24 kHz are 960 at 48 kHz, twice.
  EXPECT_EQ(bridge->audioDevice().pendingDownlinkBytes(), 1920u);
  EXPECT_EQ(phoneTypes(), std::vector<std::string>{"output_audio_buffer.started"});
  deliver({{"type", "response.audio.done"}});
  deliver({{"type", "response.output_audio.done"}});
  EXPECT_EQ(phoneTypes(), (std::vector<std::string>{"output_audio_buffer.started",
                                                    "output_audio_buffer.stopped"}));
}

TEST_F(RealtimeConversationTest, SpeechStartedClearsTheQueueAndSaysClearedOnlyWhileStreaming) {
  start();
  deliver({{"type", "response.audio.delta"}, {"delta", kBarePcm}});
  deliver({{"type", "input_audio_buffer.speech_started"}, {"item_id", "i1"}});
  EXPECT_EQ(bridge->audioDevice().pendingDownlinkBytes(), 0u);
  EXPECT_EQ(phoneTypes(),
            (std::vector<std::string>{"output_audio_buffer.started", "output_audio_buffer.cleared",
                                      "input_audio_buffer.speech_started"}));
  // Idle: the queue still goes, no "cleared".
  channel->sent.clear();
  bridge->audioDevice().enqueueDownlinkPCM24k(Bytes(480, 1));
  deliver({{"type", "input_audio_buffer.speech_started"}});
  EXPECT_EQ(bridge->audioDevice().pendingDownlinkBytes(), 0u);
  EXPECT_EQ(phoneTypes(), std::vector<std::string>{"input_audio_buffer.speech_started"});
}

TEST_F(RealtimeConversationTest,
       FinalTranscriptsGoToThePhoneBeforeTheirLineAndRepeatsWithinTwelveLinesAreDropped) {
  start();
  deliver({{"type", "conversation.item.input_audio_transcription.completed"},
           {"transcript", "  Run the tests "}});
  ASSERT_TRUE(std::holds_alternative<StudioVoiceEvent::Line>(owner.back().event.value));
  EXPECT_EQ(owner.back().phoneEventsBefore, 1u);
  deliver(
      {{"type", "response.audio_transcript.done"}, {"transcript", "[STATUS] Running them now."}});
  deliver({{"type", "conversation.item.input_audio_transcription.completed"},
           {"transcript", "Run   the\ntests"}});
  // The same words as the model's are another line.
  deliver({{"type", "response.output_audio_transcript.done"}, {"transcript", "Run the tests"}});
  EXPECT_EQ(lines(), (std::vector<StudioVoiceEvent::Line>{{"user", "Run the tests"},
                                                          {"assistant", "Running them now."},
                                                          {"assistant", "Run the tests"}}));
  for (int i = 0; i < 11; ++i)
    deliver(
        {{"type", "response.audio_transcript.done"}, {"transcript", "Line " + std::to_string(i)}});
  deliver({{"type", "conversation.item.input_audio_transcription.completed"},
           {"transcript", "Run the tests"}});
  EXPECT_EQ(lines().size(), 15u);
  EXPECT_EQ(lines().back(), (StudioVoiceEvent::Line{"user", "Run the tests"}));
  // A blank or tag-only transcript makes no line.
  deliver({{"type", "response.audio_transcript.done"}, {"transcript", " [COMPLETE] "}});
  EXPECT_EQ(lines().size(), 15u);

  bridge->stop();
  deliver({{"type", "conversation.item.input_audio_transcription.completed"},
           {"transcript", "After stop"}});
  EXPECT_EQ(lines().size(), 15u);
}

TEST_F(RealtimeConversationTest, TheFirstErrorResendsAMinimalSessionTheSecondFailsTheSetup) {
  start();
  deliver({{"type", "error"}, {"error", {{"message", "bad transcription model"}}}});
  const std::vector<Json> sent = sentToService();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "session.update");
  EXPECT_FALSE(sent[0]["session"].contains("input_audio_transcription"));
  EXPECT_FALSE(sent[0]["session"].contains("tools"));
  EXPECT_FALSE(sent[0]["session"].contains("tool_choice"));
  EXPECT_TRUE(failures().empty());
  deliver({{"type", "error"}});
  EXPECT_EQ(failures(), std::vector<std::string>{"Voice setup failed."});
  EXPECT_EQ(sentToService().size(), 1u);
  EXPECT_TRUE(phone().empty());
}

TEST_F(RealtimeConversationTest, AnErrorAfterReadinessWithTheRetrySpentChangesNothing) {
  start();
  deliver({{"type", "error"}});
  deliver({{"type", "session.updated"}});
  const std::size_t before = owner.size();
  deliver({{"type", "error"}});
  EXPECT_EQ(owner.size(), before);
  EXPECT_EQ(sentToService().size(), 1u);
}

TEST_F(RealtimeConversationTest, ThePhoneGetsOnlyTheListedTextFieldsAndTheItemsTypeAndName) {
  start();
  deliver({{"type", "response.text.delta"},
           {"event_id", "e1"},
           {"item_id", "i1"},
           {"delta", "Hel"},
           {"transcript", "t"},
           {"text", "x"},
           {"response_id", "r1"},
           {"output_index", 0},
           {"audio", "AAAA"},
           {"usage", {{"total", 5}}},
           {"item", {{"type", "message"}, {"name", "n"}, {"content", Json::array()}}}});
  deliver({{"type", "response.x"}, {"delta", 5}, {"item", {{"name", "no type"}}}});
  deliver({{"type", "response.output_item.done"}, {"item", {{"type", "message"}}}});
  deliver({{"type", "conversation.created"}});
  deliver({{"type", "output_audio_buffer.committed"}, {"item", {{"type", "x"}, {"name", 3}}}});
  EXPECT_EQ(phone(), (std::vector<Json>{
                         {{"type", "response.text.delta"},
                          {"event_id", "e1"},
                          {"item_id", "i1"},
                          {"delta", "Hel"},
                          {"transcript", "t"},
                          {"text", "x"},
                          {"item", {{"type", "message"}, {"name", "n"}}}},
                         {{"type", "response.x"}},
                         {{"type", "output_audio_buffer.committed"}, {"item", {{"type", "x"}}}}}));
  EXPECT_FALSE(channel->sent[0].binary);
}

TEST_F(RealtimeConversationTest, NothingReachesAClosedChannelOrThePhoneAfterStop) {
  start();
  channel->setState(webrtc::DataChannelState::closing);
  deliver({{"type", "response.created"}});
  EXPECT_TRUE(channel->sent.empty());
  channel->setState(webrtc::DataChannelState::open);
  bridge->stop();
  deliver({{"type", "response.created"}});
  EXPECT_TRUE(channel->sent.empty());
}

TEST_F(RealtimeConversationTest, ArgumentDeltasAreGatheredUnderTheCallIDElseTheItemID) {
  start();
  deliver(
      {{"type", "response.output_item.added"},
       {"item", {{"type", "function_call"}, {"call_id", "c1"}, {"name", "interrupt_backend"}}}});
  deliver({{"type", "response.function_call_arguments.delta"}, {"call_id", "c1"}, {"delta", "{"}});
  deliver({{"type", "response.function_call_arguments.delta"},
           {"item_id", "i2"},
           {"delta", "{\"prompt\""}});
  deliver({{"type", "response.function_call_arguments.delta"},
           {"item_id", "i2"},
           {"delta", ":\"x\"}"}});
  deliver({{"type", "response.function_call_arguments.delta"}, {"delta", "lost"}});
  EXPECT_EQ(bridge->pendingToolCallCount(), 2u);
  // The name recorded when the item was added answers a final event without one.
  deliver({{"type", "response.function_call_arguments.done"}, {"call_id", "c1"}});
  deliver({{"type", "response.function_call_arguments.done"},
           {"item_id", "i2"},
           {"name", "delegate_to_backend"}});
  EXPECT_EQ(answers(), (std::vector<std::pair<std::string, std::string>>{
                           {"c1", kIdleAnswer}, {"i2", kUnavailableAnswer}}));
  EXPECT_EQ(bridge->pendingToolCallCount(), 0u);
  EXPECT_EQ(phoneTypes(),
            (std::vector<std::string>{
                "response.output_item.added", "response.function_call_arguments.delta",
                "response.function_call_arguments.delta", "response.function_call_arguments.delta",
                "response.function_call_arguments.delta"}));
}

TEST_F(RealtimeConversationTest, ToolCallsWithoutAClientAreAnsweredOnceInTwoFrames) {
  start();
  struct Case {
    const char* what;
    Json event;
    std::optional<std::string> answer;  // none: no answer at all
  };
  const Case cases[] = {
      {"delegation without a client",
       {{"type", "response.function_call_arguments.done"},
        {"call_id", "a"},
        {"name", "delegate_to_backend"},
        {"arguments", R"({"prompt":"run tests"})"}},
       kUnavailableAnswer},
      {"the same id again at the item's end",
       {{"type", "response.output_item.done"},
        {"item", {{"type", "function_call"}, {"call_id", "a"}, {"name", "delegate_to_backend"}}}},
       std::nullopt},
      {"interrupt without a client",
       {{"type", "response.output_item.done"},
        {"item", {{"type", "function_call"}, {"id", "b"}, {"name", "interrupt_backend"}}}},
       kIdleAnswer},
      {"another tool",
       {{"type", "response.function_call_arguments.done"}, {"call_id", "c"}, {"name", "open_door"}},
       R"({"error":"unsupported_tool"})"},
      {"an empty call id",
       {{"type", "response.function_call_arguments.done"},
        {"call_id", ""},
        {"name", "interrupt_backend"}},
       std::nullopt},
      {"no name",
       {{"type", "response.function_call_arguments.done"}, {"call_id", "d"}},
       std::nullopt},
      {"a message item",
       {{"type", "response.output_item.done"}, {"item", {{"type", "message"}, {"id", "e"}}}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = sentToService().size();
    deliver(c.event);
    const std::vector<Json> sent = sentToService();
    if (!c.answer) {
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before]["type"], "conversation.item.create");
    EXPECT_EQ(sent[before]["item"]["output"], *c.answer);
    EXPECT_EQ(sent[before + 1]["type"], "response.create");
    EXPECT_EQ(sent[before]["event_id"].get<std::string>().size(), 40u);
    EXPECT_NE(sent[before]["event_id"], sent[before + 1]["event_id"]);
  }
  // The empty id was not recorded: a later call with it is not answered
  // either, and the unnamed one is handled (and so not answered again).
  deliver({{"type", "response.function_call_arguments.done"},
           {"call_id", "d"},
           {"name", "interrupt_backend"}});
  EXPECT_EQ(answers().size(), 3u);
}

TEST_F(RealtimeConversationTest, BoundsOnCallIDsPendingCallsAndArguments) {
  start();
  const auto interrupt = [](const std::string& id) {
    return Json{{"type", "response.function_call_arguments.done"},
                {"call_id", id},
                {"name", "interrupt_backend"}};
  };
  deliver(interrupt("first"));
  for (int i = 0; i < 1024; ++i) deliver(interrupt("other-" + std::to_string(i)));
  EXPECT_EQ(answers().size(), 1025u);
  // Pushed out of the newest 1024: counts as new.
  deliver(interrupt("first"));
  EXPECT_EQ(answers().size(), 1026u);
  deliver(interrupt("first"));
  EXPECT_EQ(answers().size(), 1026u);

  // 64 pending calls; the 65th is dropped.
  for (int i = 0; i < 65; ++i) {
    deliver({{"type", "response.output_item.added"},
             {"item",
              {{"type", "function_call"},
               {"call_id", "p" + std::to_string(i)},
               {"name", "interrupt_backend"}}}});
  }
  EXPECT_EQ(bridge->pendingToolCallCount(), 64u);
  // Arguments stop at 1 MiB: the delta that would pass it and all later ones go.
  const std::string half(512 * 1024, 'a');
  for (int i = 0; i < 3; ++i)
    deliver(
        {{"type", "response.function_call_arguments.delta"}, {"call_id", "p0"}, {"delta", half}});
  deliver({{"type", "response.function_call_arguments.delta"}, {"call_id", "p0"}, {"delta", "b"}});
  channel->sent.clear();
  const std::size_t before = answers().size();
  deliver({{"type", "response.function_call_arguments.done"}, {"call_id", "p0"}});
  deliver({{"type", "response.function_call_arguments.done"}, {"call_id", "p63"}});
  deliver({{"type", "response.function_call_arguments.done"}, {"call_id", "p64"}});
  // p64's name was never recorded: no answer.
  EXPECT_EQ(answers().size(), before + 2);
  EXPECT_EQ(bridge->pendingToolCallCount(), 62u);
}

TEST_F(RealtimeConversationTest, GeminiTurnsBecomeLinesAndOpenAIEventsForThePhone) {
  start(gemini());
  deliver({{"setupComplete", Json::object()}});
  deliver({{"setupComplete", Json::object()}});
  EXPECT_EQ(
      std::ranges::count_if(owner,
                            [](const auto& e) {
                              return std::holds_alternative<StudioVoiceEvent::Ready>(e.event.value);
                            }),
      1);
  deliver({{"serverContent", {{"inputTranscription", {{"text", "Run "}}}}}});
  deliver({{"serverContent", {{"inputTranscription", {{"text", " the tests"}}}}}});
  deliver({{"serverContent", {{"inputTranscription", {{"text", ""}}}}}});
  deliver({{"serverContent",
            {{"modelTurn",
              {{"parts",
                Json::array(
                    {{{"text", "thinking"}},
                     {{"inlineData", {{"mimeType", "Audio/PCM;rate=24000"}, {"data", kBarePcm}}}},
                     {{"inlineData", {{"mimeType", "audio/pcm"}, {"data", kBarePcm}}}},
                     {{"inlineData", {{"mimeType", "audio/wav"}, {"data", kBarePcm}}}},
                     {{"inlineData", {{"mimeType", "audio/pcm"}, {"data", "%%"}}}}})}}}}}});
  EXPECT_EQ(bridge->audioDevice().pendingDownlinkBytes(), 1920u);
  deliver({{"serverContent", {{"outputTranscription", {{"text", "Running "}}}}}});
  deliver({{"serverContent", {{"outputTranscription", {{"text", "them."}}}}}});
  deliver({{"serverContent", {{"turnComplete", true}}}});
  EXPECT_EQ(lines(), (std::vector<StudioVoiceEvent::Line>{{"user", "Run  the tests"},
                                                          {"assistant", "Running them."}}));
  const std::vector<Json> events = phone();
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[0], (Json{{"type", "conversation.item.input_audio_transcription.delta"},
                             {"delta", "Run "}}));
  EXPECT_EQ(events[2], (Json{{"type", "conversation.item.input_audio_transcription.completed"},
                             {"transcript", "Run  the tests"}}));
  EXPECT_EQ(events[3]["type"], "output_audio_buffer.started");
  EXPECT_EQ(events[4], (Json{{"type", "response.audio_transcript.delta"}, {"delta", "Running "}}));
  EXPECT_EQ(events[6],
            (Json{{"type", "response.audio_transcript.done"}, {"transcript", "Running them."}}));
  EXPECT_EQ(events[7]["type"], "output_audio_buffer.stopped");
}

TEST_F(RealtimeConversationTest, GeminiEdgesOfATurn) {
  start(gemini());
  deliver({{"setupComplete", Json::object()}});
  // Text-only parts: the user's turn closes, no audio starts.
  deliver({{"serverContent", {{"inputTranscription", {{"text", "Hi"}}}}}});
  deliver({{"serverContent", {{"modelTurn", {{"parts", Json::array({{{"text", "a"}}})}}}}}});
  EXPECT_EQ(phoneTypes(),
            (std::vector<std::string>{"conversation.item.input_audio_transcription.delta",
                                      "conversation.item.input_audio_transcription.completed"}));
  // An interruption with the turn's end and buffered text: the line once,
  // "cleared", never "stopped".
  channel->sent.clear();
  deliver(
      {{"serverContent",
        {{"modelTurn",
          {{"parts",
            Json::array({{{"inlineData", {{"mimeType", "audio/pcm"}, {"data", kBarePcm}}}}})}}}}}});
  deliver({{"serverContent", {{"outputTranscription", {{"text", "Let me"}}}}}});
  deliver({{"serverContent", {{"interrupted", true}, {"turnComplete", true}}}});
  EXPECT_EQ(bridge->audioDevice().pendingDownlinkBytes(), 0u);
  EXPECT_EQ(phoneTypes(), (std::vector<std::string>{"output_audio_buffer.started",
                                                    "response.audio_transcript.delta",
                                                    "output_audio_buffer.cleared"}));
  EXPECT_EQ(lines(),
            (std::vector<StudioVoiceEvent::Line>{{"user", "Hi"}, {"assistant", "Let me"}}));
  // Spaces only: no line, no "completed".
  channel->sent.clear();
  deliver({{"serverContent", {{"inputTranscription", {{"text", "   "}}}}}});
  deliver({{"serverContent", {{"generationComplete", true}}}});
  EXPECT_EQ(phoneTypes(),
            std::vector<std::string>{"conversation.item.input_audio_transcription.delta"});
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(RealtimeConversationTest, GeminiToolCallsAreAnsweredInOrderEachWithOneToolResponse) {
  start(gemini());
  deliver({{"setupComplete", Json::object()}});
  deliver({{"toolCall",
            {{"functionCalls",
              Json::array({{{"id", "g1"}, {"name", "interrupt_backend"}},
                           {{"name", "delegate_to_backend"}, {"args", {{"prompt", "x"}}}}})}}}});
  const std::vector<Json> sent = sentToService();
  ASSERT_EQ(sent.size(), 2u);
  const Json& first = sent[0]["toolResponse"]["functionResponses"];
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["id"], "g1");
  EXPECT_EQ(first[0]["name"], "interrupt_backend");
  EXPECT_EQ(first[0]["response"], parseJson(kIdleAnswer));
  const Json& second = sent[1]["toolResponse"]["functionResponses"][0];
  EXPECT_EQ(second["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(second["response"], parseJson(kUnavailableAnswer));
}

TEST_F(RealtimeConversationTest, GeminiTranscriptBuffersStopAtOneMebibyte) {
  start(gemini());
  const std::string half(512 * 1024, 'w');
  for (int i = 0; i < 3; ++i)
    deliver({{"serverContent", {{"inputTranscription", {{"text", half}}}}}});
  deliver({{"serverContent", {{"turnComplete", true}}}});
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].text.size(), 2 * half.size());
}

TEST(VoiceInstructionsTest, SectionsComeFromTheBundlesItems) {
  struct Case {
    const char* what;
    StudioVoicePromptBundle bundle;
    std::string instructions;
  };
  const Case cases[] = {
      {"developer items only",
       {"P", "S", "E", {{"developer", "Folder a"}, {"developer", "README b"}}},
       "P\n\nS\n\n## Workspace Snapshot\nFolder a\n\nREADME b"},
      {"neither kind", {"P", "S", "E", {}}, "P\n\nS"},
      {"all empty", {"", "", "", {}}, "\n\n"},
      {"other roles left out",
       {"P", "S", "E", {{"Developer", "x"}, {"system", "y"}, {"User", "z"}}},
       "P\n\nS"},
      {"lines",
       {"P",
        "S",
        "E",
        {{"developer", "D"}, {"user", "Hi"}, {"assistant", "Hello"}, {"user", "Run it"}}},
       "P\n\nS\n\n## Workspace Snapshot\nD\n\n## Recent Session Context\nUser: Hi\nAssistant: "
       "Hello\nUser: Run it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HostRealtimeVoiceBridge::composeInstructions(c.bundle), c.instructions);
  }
}

}  // namespace
}  // namespace hx
