// A whole call on its road through the real pieces: a device paired through
// the test relay with a hardware model dials the host's real project-chat
// host, offers its audio, and Codex's own realtime voice answers on the real
// app-server (npm, pinned), whose realtime service is a fake on 127.0.0.1.
// The device reports its media, hears "In call", ends, and the room gets the
// call's line with its length; the app-server is gone after.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "host/chat/project_chat_host.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/keychain/keychain_store.h"
#include "host/relay/desktop_host_service.h"
#include "host/voice/project_voice_calls.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/chat/chat_device_peer.h"
#include "tests/support/chat/chat_relay_host.h"
#include "tests/support/chat/fake_project_chat_broker.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/relay/fake_relay.h"
#include "tests/support/temp_folder.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;
using chat::ProjectChatHost;
using voice::ProjectVoiceCalls;

constexpr Seconds kCallLimit{120};
const std::string kAnswer = "v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=halvix-fake\r\nt=0 0\r\n";

class VoiceRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    relay.control({{"op", "configure"}, {"ice", Json::array()}});
    realtime.answerWith(kAnswer);
    home = std::make_unique<CodexHome>(model.port(),
                                       CodexHomeOptions{.realtimePort = realtime.port()});
    home->exportEnvironment();
    listWorkspace();
    CodexFeatureProbe::forgetRemembered();
    voiceCalls = ProjectVoiceCalls::create(loop);
    host = ProjectChatHost::create(
        loop, {.factory = hostFactory,
               .shellHelper = terminalHelper(),
               .broker = std::make_shared<FakeProjectChatBroker>(),
               .voice = voiceCalls,
               .codexHome = home->home(),
               .codexCLIPath = [] { return codexCli().string(); },
               .attachments = StudioChatAttachments{.downloads = temp.path() / "downloads",
                                                    .index = temp.path() / "attachments"}});
    service = makeChatRelayService(loop, relay, store, host, calls);
    service->start();
    service->bindChatTransport();
    ASSERT_TRUE(loop.runUntil([&] { return service->transport()->ready(); }, Seconds(20)));
    phone = std::make_unique<ChatDevicePeer>(relay, loop, deviceFactory, "Phone",
                                             temp.path() / "phone");
    phone->setHardwareModel("ThinkPad X1 Carbon Gen 11");
  }

  void TearDown() override {
    phone.reset();
    if (service) service->stop();
    service.reset();
    host.reset();
    voiceCalls.reset();
    loop.runUntilIdle();
  }

  // The workspace among the projects, as the desktop app would list it.
  void listWorkspace() {
    Json saved = {
        {"local-projects",
         {{"road", {{"name", "Workspace"}, {"rootPaths", {home->workspace().string()}}}}}},
        {"project-order", Json::array({"road"})}};
    std::ofstream(home->home() / ".codex-global-state.json") << saved.dump();
  }

  void pairAndConnect() {
    const RelayDevice& hostDevice = service->transport()->credentials().device;
    service->invite();
    ASSERT_TRUE(loop.runUntil([&] { return service->openInvitation().has_value(); }, Seconds(20)));
    ASSERT_TRUE(phone->pair(hostDevice, service->openInvitation()->token));
    ASSERT_TRUE(phone->connect(hostDevice));
    ASSERT_TRUE(loop.runUntil([&] { return host->sessions().contains(phone->id()); }, Seconds(20)));
    ASSERT_TRUE(openChannelToHost(*phone, *host));
  }

  FakeRelay relay;
  EventLoop loop;
  TempFolder temp;
  KeychainStore keychain{temp.path()};
  PairingStore store{temp.path(), keychain};
  MockModel model;
  FakeRealtimeService realtime;
  std::unique_ptr<CodexHome> home;
  std::shared_ptr<webrtc::PeerConnectionFactory> hostFactory =
      webrtc::makeGstPeerConnectionFactory(loop);
  std::shared_ptr<webrtc::PeerConnectionFactory> deviceFactory =
      webrtc::makeGstPeerConnectionFactory(loop);
  std::shared_ptr<ProjectVoiceCalls> voiceCalls;
  std::shared_ptr<ProjectChatHost> host;
  std::unique_ptr<DesktopHostService> service;
  std::vector<std::string> calls;
  std::unique_ptr<ChatDevicePeer> phone;
};

TEST_F(VoiceRoadTest, CallFromDialToEnd) {
  pairAndConnect();
  // The relay's record of the device carries its model to the host.
  ASSERT_TRUE(loop.runUntil(
      [&] {
        return std::ranges::any_of(host->devices(), [&](const RelayDevice& d) {
          return d.id == phone->id() && d.hardwareModel;
        });
      },
      Seconds(20)));
  const std::string project = ProjectChatHost::projectID(home->workspace());
  ASSERT_TRUE(loop.runUntil([&] { return host->catalog().contains(project); }, Seconds(20)));

  const Uuid call = Uuid::random();
  ChatPacket dial{.kind = "dial"};
  dial.call = call;
  dial.project = project;
  std::size_t from = phone->mark();
  ASSERT_TRUE(phone->send(dial));
  ASSERT_TRUE(phone->waitForKind("outgoing", from)) << "no outgoing";

  ChatPacket offer{.kind = "offer"};
  offer.call = call;
  offer.text =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=device\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  from = phone->mark();
  ASSERT_TRUE(phone->send(offer));
  const std::optional<ChatPacket> answer = phone->waitForKind("answerSDP", from, kCallLimit);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, kAnswer);
  EXPECT_EQ(answer->call, call);
  ASSERT_TRUE(loop.runUntil(
      [&] {
        const auto it = voiceCalls->callTable().find(call);
        return it != voiceCalls->callTable().end() && it->second.realtimeReady;
      },
      kCallLimit));
  const pid_t server = voiceCalls->callTable().at(call).rpc->pid();
  // The speech service got the device's offer.
  const Json posted = realtime.calls();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_NE(posted[0]["sdp"].get<std::string>().find("s=device"), std::string::npos);

  ChatPacket connected{.kind = "connected"};
  connected.call = call;
  from = phone->mark();
  ASSERT_TRUE(phone->send(connected));
  const std::optional<ChatPacket> state = phone->waitFor(
      [&](const ChatPacket& p) { return p.kind == "state" && p.text == "In call"; }, from);
  ASSERT_TRUE(state);

  ChatPacket end{.kind = "end"};
  end.call = call;
  from = phone->mark();
  ASSERT_TRUE(phone->send(end));
  const std::optional<ChatPacket> ended = phone->waitForKind("ended", from);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->text);
  EXPECT_TRUE(ended->text->starts_with("Call ended \u00B7 ")) << *ended->text;
  EXPECT_TRUE(ended->text->ends_with("s")) << *ended->text;
  const std::optional<ChatPacket> line = phone->waitFor(
      [&](const ChatPacket& p) {
        return p.kind == "lines" && p.lines && !p.lines->empty() && p.lines->front().role == "call";
      },
      from);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->lines->front().text, *ended->text);
  EXPECT_EQ(line->room, call);
  ASSERT_TRUE(loop.runUntil([&] { return processesInGroup(server).empty(); }, kCallLimit));
}

}  // namespace
}  // namespace hx::test
