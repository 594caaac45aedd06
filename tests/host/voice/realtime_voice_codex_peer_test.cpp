// The bridge between the real Codex app-server (npm, pinned) with the mock
// model as its client (both voice flags off) and the stand-in speech service
// over TLS (tests/support/voice/fake_realtime_provider.mjs): delegations and
// their answers, Codex's result back to the model, an interrupted held turn,
// and the room's thread as the call finds it. The phone's side is the
// loopback engine.

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"
#include "host/codex/server/codex_sandbox_probe.h"
#include "host/voice/host_realtime_voice_bridge.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/json_line_peer.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

const std::string kRunningOutput =
    R"({"status":"running","message":"[BACKEND] Task started in local Codex workspace. Briefly tell the user you are checking/executing it now; authoritative results will arrive shortly prefixed with [BACKEND]."})";
const std::string kInterruptedOutput =
    R"({"status":"interrupted","message":"[BACKEND] Stopped the running workspace task."})";
const std::string kIdleOutput =
    R"({"status":"idle","message":"[BACKEND] No active workspace task was running."})";

Json functionCallDone(const std::string& id, const std::string& name,
                      const std::string& arguments) {
  return {{"type", "response.function_call_arguments.done"},
          {"call_id", id},
          {"name", name},
          {"arguments", arguments}};
}

class RealtimeVoiceCodexPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::codexCli().empty())
      GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<test::CodexHome>(model.port());
    home->exportEnvironment();
    CodexSandboxProbe::forgetRemembered();
    const bool holds = blockOn(
        loop, CodexSandboxProbe::sandboxHolds(loop, test::codexCli().string(), home->workspace(),
                                              {probeFolder.path() / "probe"}));
    if (!holds)
      GTEST_SKIP() << "Codex's sandbox does not hold on this computer: delegation is refused";
  }
  void TearDown() override {
    if (bridge) bridge->stop();
    model.release();
  }

  // A bridge on a new client of the real app-server, started for `options`.
  void start(StudioVoiceOptions options) {
    if (bridge) bridge->stop();
    owner.clear();
    bridge = HostRealtimeVoiceBridge::create(
        loop, {.makeFactory = [this](std::shared_ptr<webrtc::AudioDevice>) { return factory; },
               .sockets = RealtimeProviderSession::makeConnector(loop, files.authority),
               .sandboxProbeFolders = {probeFolder.path() / "probe"}});
    auto client = test::launchRealStudioCLI(loop, home->workspace());
    watchdogs.push_back(client->closeAfter(Seconds(240)));
    options.directory = home->workspace().string();
    bool done = false;
    std::exception_ptr failure;
    spawn(loop, "start", [&, client, options]() -> Task<void> {
      try {
        Task<void> starting = bridge->start(
            "v=0\r\n", {},
            {ThirdPartyVoicePreset::openAI,
             "https://127.0.0.1:" + std::to_string(port) + "/v1/realtime", "m", "", "k"},
            options, client, [this](StudioVoiceEvent e) { return note(this, std::move(e)); });
        co_await std::move(starting);
      } catch (const std::exception&) {
        failure = std::current_exception();
      }
      done = true;
    });
    ASSERT_TRUE(loop.runUntil([&] { return done; }, Seconds(120)));
    ASSERT_FALSE(failure);
    ASSERT_TRUE(ownerGot<StudioVoiceEvent::Ready>());
  }

  static Task<void> note(RealtimeVoiceCodexPeerTest* test, StudioVoiceEvent event) {
    test->owner.push_back(std::move(event));
    co_return;
  }
  template <class Case>
  std::vector<Case> ownerEvents() const {
    std::vector<Case> out;
    for (const auto& e : owner)
      if (const auto* c = std::get_if<Case>(&e.value)) out.push_back(*c);
    return out;
  }
  template <class Case>
  bool ownerGot(std::size_t count = 1) {
    return loop.runUntil([&] { return ownerEvents<Case>().size() >= count; }, Seconds(120));
  }

  // The messages of the service's last connection, in order.
  std::vector<Json> frames() {
    std::vector<Json> out;
    const Json all = provider.request({{"connections", true}})["connections"];
    if (all.empty()) return out;
    for (const Json& frame : all.back()["frames"]) out.push_back(frame["message"]);
    return out;
  }
  // The tool answers the service got whole: (call id, output), each
  // followed by "response.create".
  std::vector<std::pair<std::string, std::string>> answers() {
    std::vector<std::pair<std::string, std::string>> out;
    const std::vector<Json> all = frames();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].value("type", "") != "conversation.item.create" ||
          all[i]["item"]["type"] != "function_call_output")
        continue;
      if (i + 1 == all.size()) break;  // its second frame is still on the way
      EXPECT_EQ(all[i + 1].value("type", ""), "response.create");
      out.emplace_back(all[i]["item"]["call_id"], all[i]["item"]["output"]);
    }
    return out;
  }
  bool answered(std::size_t count) {
    return loop.runUntil([&] { return answers().size() >= count; }, Seconds(120));
  }
  std::vector<std::string> userTurns() {
    std::vector<std::string> out;
    for (const Json& m : frames())
      if (m.value("type", "") == "conversation.item.create" && m["item"]["type"] == "message")
        out.push_back(m["item"]["content"][0]["text"]);
    return out;
  }
  void tell(const Json& event) { provider.request({{"send", event}}); }
  // How many model requests carried `text`.
  std::size_t modelRequestsWith(const std::string& text) {
    std::size_t n = 0;
    for (const Json& r : model.requests())
      if (r["input"].dump().find(text) != std::string::npos) ++n;
    return n;
  }

  test::MockModel model;
  std::unique_ptr<test::CodexHome> home;
  test::TempFolder probeFolder{test::binaryDir() / "sandbox-probes"};
  test::TempFolder certificates;
  test::TestCertificateFiles files =
      test::makeTestCertificates(certificates.path(), test::TestCertificate::loopback);
  test::JsonLinePeer provider{[this] {
    auto argv = test::nodeScript("voice/fake_realtime_provider.mjs");
    argv.push_back(files.certificate.string());
    argv.push_back(files.key.string());
    return argv;
  }()};
  int port = provider.greeting()["port"].get<int>();
  EventLoop loop;
  std::shared_ptr<test::FakePeerConnectionFactory> factory =
      std::make_shared<test::FakePeerConnectionFactory>(loop);
  std::shared_ptr<HostRealtimeVoiceBridge> bridge;
  std::vector<Timer> watchdogs;
  std::vector<StudioVoiceEvent> owner;
};

TEST_F(RealtimeVoiceCodexPeerTest, ADelegationRunsOnCodexAndItsResultReachesTheOwnerAndTheModel) {
  model.enqueue(Json::array({Json::array({{{"text", "Done."}}})}));
  start({.title = "Call"});
  ASSERT_EQ(ownerEvents<StudioVoiceEvent::Thread>().size(), 1u);

  tell(functionCallDone("c1", "delegate_to_backend", R"({"prompt":"run tests"})"));
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(answers()[0], (std::pair<std::string, std::string>{"c1", kRunningOutput}));
  ASSERT_TRUE(ownerGot<StudioVoiceEvent::Result>());
  EXPECT_EQ(ownerEvents<StudioVoiceEvent::Result>()[0].text, "Done.");
  EXPECT_EQ(modelRequestsWith(
                "<realtime_delegation>\\n<input>run tests</input>\\n</realtime_delegation>"),
            1u);
  ASSERT_TRUE(loop.runUntil([&] { return !userTurns().empty(); }, Seconds(60)));
  EXPECT_EQ(userTurns(), std::vector<std::string>{"[BACKEND] Done."});
  ASSERT_TRUE(ownerGot<StudioVoiceEvent::TurnCompleted>());

  // The same call at its item's end is not answered again; the next call
  // shows the service had time to see one.
  tell({{"type", "response.output_item.done"},
        {"item",
         {{"type", "function_call"},
          {"call_id", "c1"},
          {"name", "delegate_to_backend"},
          {"arguments", "{}"}}}});
  tell(functionCallDone("c2", "interrupt_backend", "{}"));
  ASSERT_TRUE(answered(2));
  EXPECT_EQ(answers(), (std::vector<std::pair<std::string, std::string>>{{"c1", kRunningOutput},
                                                                         {"c2", kIdleOutput}}));
}

TEST_F(RealtimeVoiceCodexPeerTest, ADelegationDuringAHeldTurnInterruptsItAndRunsNext) {
  model.enqueue(
      Json::array({{{"items", Json::array({{{"text", "Working on one."}}})}, {"hold", true}},
                   {{"items", Json::array({{{"text", "Working on two."}}})}, {"hold", true}}}));
  start({.title = "Call"});
  tell(functionCallDone("d1", "delegate_to_backend", R"({"prompt":"first job"})"));
  ASSERT_TRUE(ownerGot<StudioVoiceEvent::TurnStarted>());
  ASSERT_TRUE(loop.runUntil([&] { return modelRequestsWith("first job") == 1; }, Seconds(60)));

  tell(functionCallDone("d2", "delegate_to_backend", R"({"prompt":"second job"})"));
  ASSERT_TRUE(answered(2));
  // The held turn is interrupted, then the waiting request runs.
  ASSERT_TRUE(ownerGot<StudioVoiceEvent::TurnCompleted>());
  const std::string first = ownerEvents<StudioVoiceEvent::TurnStarted>()[0].turnID;
  EXPECT_EQ(ownerEvents<StudioVoiceEvent::TurnCompleted>()[0].turnID, first);
  ASSERT_TRUE(loop.runUntil(
      [&] {
        return std::ranges::any_of(ownerEvents<StudioVoiceEvent::TurnStarted>(),
                                   [&](const auto& e) { return e.turnID != first; });
      },
      Seconds(60)));
  ASSERT_TRUE(loop.runUntil([&] { return modelRequestsWith("second job") == 1; }, Seconds(60)));

  tell(functionCallDone("i1", "interrupt_backend", "{}"));
  ASSERT_TRUE(answered(3));
  ASSERT_TRUE(ownerGot<StudioVoiceEvent::TurnCompleted>(2));
  tell(functionCallDone("i2", "interrupt_backend", "{}"));
  ASSERT_TRUE(answered(4));
  EXPECT_EQ(answers(), (std::vector<std::pair<std::string, std::string>>{{"d1", kRunningOutput},
                                                                         {"d2", kRunningOutput},
                                                                         {"i1", kInterruptedOutput},
                                                                         {"i2", kIdleOutput}}));
}

TEST_F(RealtimeVoiceCodexPeerTest, TheRoomsThreadAsTheCallFindsIt) {
  // The room's thread, written by another app-server that keeps it.
  auto writer = test::launchRealStudioCLI(loop, home->workspace());
  watchdogs.push_back(writer->closeAfter(Seconds(240)));
  blockOn(loop, writer->initialize());
  const RPCObject thread =
      blockOn(loop, writer->call("thread/start", RPCObject(Json{{"cwd", home->workspace().string()},
                                                                {"approvalPolicy", "never"}})));
  const std::string room = thread.value.at("thread").at("id");
  model.enqueue(Json::array({Json::array({{{"text", "Noted."}}})}));
  Json input = Json::array(
      {{{"type", "text"}, {"text", "Remember the milk."}, {"text_elements", Json::array()}}});
  blockOn(loop, writer->call("turn/start", RPCObject(Json{{"threadId", room}, {"input", input}})));
  for (;;) {
    const Json line = parseJson(blockOn(loop, writer->nextLine()));
    if (line.value("method", "") == "turn/completed") break;
  }

  start({.thread = room});
  std::vector<std::string> order;
  for (const auto& e : owner) {
    if (std::holds_alternative<StudioVoiceEvent::TemporaryThread>(e.value))
      order.push_back("temporaryThread");
    if (const auto* t = std::get_if<StudioVoiceEvent::Thread>(&e.value))
      order.push_back("thread " + t->threadID);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"temporaryThread", "thread " + room}));

  // Once the writer is gone the call resumes the thread and hears its lines.
  writer->close();
  start({.thread = room});
  EXPECT_TRUE(ownerEvents<StudioVoiceEvent::TemporaryThread>().empty());
  ASSERT_EQ(ownerEvents<StudioVoiceEvent::ExistingThread>().size(), 1u);
  EXPECT_EQ(ownerEvents<StudioVoiceEvent::Thread>()[0].threadID, room);
  const std::string instructions = frames().at(0)["session"]["instructions"];
  EXPECT_TRUE(instructions.ends_with(
      "## Recent Session Context\nUser: Remember the milk.\nAssistant: Noted."))
      << instructions;
}

}  // namespace
}  // namespace hx
