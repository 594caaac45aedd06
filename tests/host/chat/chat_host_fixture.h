#pragma once

// The chat host on a manual loop with the loopback WebRTC engine, a recording
// broker and voice calls, and devices whose "chat" relay sessions are real
// sealed sessions on a transport signed in to a relay played by hand. Each
// device holds the peer's end of its sealed channel (to read the signals the
// host sends it) and, once its chat channel is open, the data channel the
// host writes packets to.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/relay/relay_session.h"
#include "core/codec/json_codec.h"
#include "core/codec/shell_quote.h"
#include "core/protocol/chat_channel_assembler.h"
#include "core/protocol/chat_channel_wire.h"
#include "core/trust/secure_relay_channel.h"
#include "host/chat/project_chat_host.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/chat/fake_chat_voice_calls.h"
#include "tests/support/chat/fake_chat_workspace_requests.h"
#include "tests/support/chat/fake_project_chat_broker.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/relay/fake_peer_hosts.h"
#include "tests/support/relay/fake_websocket.h"
#include "tests/support/temp_folder.h"

namespace hx::chat {

// What tests set that only the host's other parts set otherwise.
struct ProjectChatHostTestAccess {
  static std::set<std::string>& workspaceDevices(ProjectChatHost& host) { return host.workspaceDevices_; }
  static std::optional<TaskHandle>& configMonitor(ProjectChatHost& host) { return host.configMonitor_; }
  static std::optional<TaskHandle>& runningStateMonitor(ProjectChatHost& host) { return host.runningStateMonitor_; }
  static std::optional<CodexModelConfigSummary>& configCache(ProjectChatHost& host) { return host.configCache_; }
  // The kinds the dispatcher routes.
  static std::set<std::string_view> dispatchedKinds() {
    std::set<std::string_view> kinds;
    for (const auto& [kind, handler] : ProjectChatHost::packetHandlers()) kinds.insert(kind);
    return kinds;
  }
};

}  // namespace hx::chat

namespace hx::test {

using chat::ActiveRoom;
using chat::ProjectChatHost;
using chat::ProjectChatHostTestAccess;

class ChatHostTest : public ::testing::Test {
 protected:
  struct Device {
    crypto::P256PrivateKey key = crypto::P256PrivateKey::generate();
    std::string id;
    std::unique_ptr<SecureRelayChannel> peer;
    std::shared_ptr<RelaySession> session;
    std::size_t routesSeen = 0;
    // The data channel of the device's last opened chat channel, and how much
    // of what the host wrote there was read.
    std::shared_ptr<FakeDataChannel> data;
    std::size_t framesSeen = 0;
    ChatChannelAssembler assembler;
  };

  void SetUp() override {
    transport = std::make_shared<RelayTransport>(
        loop,
        RelayCredentials{.service = *Url::parse("https://relay.example"),
                         .device = RelayDevice::make("Studio", hostKey.publicKey()),
                         .privateKey = hostKey.rawRepresentation()},
        "desktop", RelayTransport::Environment{.sockets = sockets, .random = [] { return 0.5; }});
    transport->start();
    loop.runUntilIdle();
    sockets->last().deliver(Json{{"type", "challenge"}, {"nonce", std::string(43, 'n')}});
    RelayMessage ready("ready");
    ready.device = transport->credentials().device;
    sockets->last().deliver(ready.toJson());
    loop.runUntilIdle();
    ASSERT_TRUE(transport->ready());
    host = ProjectChatHost::create(loop, {.factory = factory,
                                          .shellHelper = shellHelper,
                                          .broker = broker,
                                          .voice = voiceSide ? voiceSide : voice,
                                          .codexHome = codexHome.empty() ? temp.path() / "codex" : codexHome,
                                          .workspace = workspace,
                                          .codexCLIPath = [this] { return codexCLI; },
                                          .attachments = StudioChatAttachments{
                                              .downloads = temp.path() / "downloads",
                                              .index = temp.path() / "attachments"}});
  }

  void TearDown() override {
    host.reset();
    loop.runUntilIdle();
  }

  // Lets virtual time pass with the relay answering the transport's pings.
  void pass(Seconds d) {
    for (Seconds left = d; left > Seconds(0); left -= Seconds(1)) {
      loop.advance(std::min(left, Seconds(1)));
      while (sockets->last().answerPing()) {
      }
    }
  }
  // The retains and releases the broker saw.
  std::vector<std::string> threadCalls() const {
    std::vector<std::string> out;
    for (const auto& c : broker->calls) {
      if (c.starts_with("retain ") || c.starts_with("release ")) out.push_back(c);
    }
    return out;
  }

  Device& device(const std::string& name) {
    auto [it, made] = devices.try_emplace(name);
    if (made) it->second.id = RelayDevice::make(name, it->second.key.publicKey()).id;
    return it->second;
  }

  // A ready sealed session with the device, handed to the host.
  Device& connect(const std::string& name) {
    Device& d = device(name);
    envelopesTo(d);  // what the earlier session carried is not for the new one
    d.session = std::make_shared<RelaySession>(transport, d.id, "chat", d.key.publicKey());
    d.peer = std::make_unique<SecureRelayChannel>(d.key, transport->credentials().device.id, "chat", "desktop",
                                                  std::nullopt, std::nullopt, loop.wallNow());
    RelayEnvelope hello("hello");
    hello.hello = d.peer->localHello();
    d.session->receive(routed(d, hello));
    const auto replies = envelopesTo(d);
    EXPECT_EQ(replies.size(), 1u);
    if (!replies.empty() && replies.back().hello) {
      d.peer->accept(*replies.back().hello, hostKey.publicKey(), loop.wallNow());
    }
    host->adoptSession(d.session, d.id);
    return d;
  }

  RelayMessage routed(const Device& d, const RelayEnvelope& envelope) {
    RelayMessage m("route");
    m.from = d.id;
    m.fromEndpoint = "chat";
    const std::string text = encodeJson(envelope);
    m.payload = Bytes(text.begin(), text.end());
    return m;
  }

  // The envelopes routed to the device since the last look.
  std::vector<RelayEnvelope> envelopesTo(Device& d) {
    loop.runUntilIdle();
    std::vector<RelayEnvelope> out;
    std::size_t seen = 0;
    for (const Json& json : sockets->last().sentOfType("route")) {
      const RelayMessage m = RelayMessage::fromJson(json);
      if (m.to != d.id) continue;
      if (seen++ < d.routesSeen) continue;
      out.push_back(decodeJson<RelayEnvelope>(std::string(m.payload->begin(), m.payload->end())));
    }
    d.routesSeen += out.size();
    return out;
  }

  // The texts the host sealed for the device since the last look.
  std::vector<std::string> relayTextsTo(Device& d) {
    std::vector<std::string> out;
    for (const RelayEnvelope& e : envelopesTo(d)) {
      const Bytes b = d.peer->open(e);
      out.emplace_back(b.begin(), b.end());
    }
    return out;
  }
  std::vector<ChatChannelSignal> signalsTo(Device& d) {
    std::vector<ChatChannelSignal> out;
    for (const std::string& text : relayTextsTo(d)) out.push_back(ChatChannelSignal::fromJson(parseJson(text)));
    return out;
  }

  // Sealed relay data from the device, on `session` (its current one unless
  // given).
  void relayData(Device& d, std::string_view text, RelaySession* session = nullptr) {
    (session ? session : d.session.get())->receive(routed(d, d.peer->seal(bytesOf(text))));
    loop.runUntilIdle();
  }
  void signal(Device& d, const ChatChannelSignal& s, RelaySession* session = nullptr) {
    relayData(d, dumpJson(s.toJson()), session);
  }

  // The device offers a new chat channel; its connection id.
  Uuid offer(Device& d) {
    const Uuid id = Uuid::random();
    ChatChannelSignal s{.connectionID = id, .kind = "offer"};
    s.sdp = "v=0\r\n";
    signal(d, s);
    return id;
  }
  // The data channel of the host's newest peer connection opens.
  void open(Device& d) {
    d.data = factory->connections.back()->openChannelFromPeer(std::string(ChatChannelWire::channelLabel));
    d.framesSeen = 0;
    d.assembler.reset();
    loop.runUntilIdle();
  }
  Device& online(const std::string& name) {
    Device& d = connect(name);
    offer(d);
    open(d);
    return d;
  }

  // Whole messages the host wrote to the device's channel since the last look.
  std::vector<Bytes> messagesTo(Device& d) {
    std::vector<Bytes> out;
    if (!d.data) return out;
    for (; d.framesSeen < d.data->sent.size(); ++d.framesSeen) {
      if (auto message = d.assembler.ingest(d.data->sent[d.framesSeen].data)) out.push_back(std::move(*message));
    }
    return out;
  }
  std::vector<ChatPacket> packetsTo(Device& d) {
    std::vector<ChatPacket> out;
    for (const Bytes& m : messagesTo(d)) {
      out.push_back(
          ChatPacket::fromJson(parseJson(std::string_view(reinterpret_cast<const char*>(m.data()), m.size()))));
    }
    return out;
  }
  static std::vector<std::string> kinds(const std::vector<ChatPacket>& packets) {
    std::vector<std::string> out;
    for (const auto& p : packets) out.push_back(p.kind);
    return out;
  }

  // "role: text" of each line of the "lines" packets among `packets`.
  static std::vector<std::string> lineTexts(const std::vector<ChatPacket>& packets) {
    std::vector<std::string> out;
    for (const auto& p : packets) {
      if (p.kind != "lines" || !p.lines) continue;
      for (const auto& l : *p.lines) out.push_back(l.role + ": " + l.text);
    }
    return out;
  }
  // The broker calls that start with `prefix`.
  std::vector<std::string> brokerCalls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : broker->calls) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }

  // A packet from the device on the data channel `data` (its current one
  // unless given).
  void packetFrom(Device& d, const ChatPacket& packet, FakeDataChannel* data = nullptr) {
    messageFrom(d, dumpJson(packet.toJson()), data);
  }
  // A message from the device as it is, whatever its bytes.
  void messageFrom(Device& d, std::string_view text, FakeDataChannel* data = nullptr) {
    for (const Bytes& frame : ChatChannelWire::encodeFrames(bytesOf(text), Uuid::random())) {
      (data ? data : d.data.get())->receive(frame);
    }
    loop.runUntilIdle();
  }

  // A project folder that exists, listed under `name`.
  StudioCatalogProject project(const std::string& name) {
    const auto folder = temp.path() / "projects" / name;
    std::filesystem::create_directories(folder);
    return StudioCatalogProject(name, folder);
  }
  // Puts the projects into the catalog; their ids, in order.
  std::vector<std::string> catalogOf(const std::vector<std::string>& names) {
    std::vector<StudioCatalogProject> projects;
    for (const auto& n : names) projects.push_back(project(n));
    host->rebuildCatalog(projects);
    std::vector<std::string> ids;
    for (const auto& p : projects) ids.push_back(ProjectChatHost::projectID(p.directory));
    return ids;
  }

  ManualEventLoop loop;
  TempFolder temp;
  std::shared_ptr<FakeWebSocketConnector> sockets = std::make_shared<FakeWebSocketConnector>(loop);
  crypto::P256PrivateKey hostKey = crypto::P256PrivateKey::generate();
  std::shared_ptr<RelayTransport> transport;
  std::shared_ptr<FakePeerConnectionFactory> factory = std::make_shared<FakePeerConnectionFactory>(loop);
  std::shared_ptr<FakeProjectChatBroker> broker = std::make_shared<FakeProjectChatBroker>();
  std::shared_ptr<FakeChatVoiceCalls> voice = std::make_shared<FakeChatVoiceCalls>();
  // The voice side the host is made with instead of `voice`, when set.
  std::shared_ptr<ChatVoiceCalls> voiceSide;
  std::shared_ptr<FakeChatWorkspaceRequests> workspace = std::make_shared<FakeChatWorkspaceRequests>();
  // What the host finds as the Codex command-line tool.
  std::optional<std::string> codexCLI = "/usr/bin/codex";
  // The terminal helper the host runs Codex and shells through.
  std::filesystem::path shellHelper = "/bin/true";
  // Codex's home as the host reads it; empty: a folder of the test's own.
  std::filesystem::path codexHome;
  std::shared_ptr<ProjectChatHost> host;
  std::map<std::string, Device> devices;
};

}  // namespace hx::test
