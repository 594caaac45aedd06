// One chat message on its whole road through the real pieces: a device in
// Node pairs with the host's relay service through the test relay, opens its
// sealed "chat" session and offers a chat channel from a second GStreamer
// engine; the host's real project-chat host dispatches its packets to the
// real broker on a private Codex app-server (npm, pinned) whose mock model
// reasons, asks to run a command and answers. The device keeps its room in a
// chat history store of its own, as the client does.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ranges>
#include <set>

#include "core/codec/json_codec.h"
#include "host/chat/host_codex_broker_adapter.h"
#include "host/chat/project_chat_host.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "host/keychain/keychain_store.h"
#include "host/relay/desktop_host_service.h"
#include "platform/runtime/child_output.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/chat/chat_device_peer.h"
#include "tests/support/chat/chat_relay_host.h"
#include "tests/support/codex/catalog_project.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/relay/fake_relay.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;
using chat::ProjectChatHost;

constexpr Seconds kRoadLimit{120};

std::filesystem::path roadTerminalHelper() { return binaryDir() / "libexec" / "halvix" / "HalvixTerminal"; }

// A private app-server in `folder`, ready for calls.
Task<std::shared_ptr<CodexRPCTransport>> launchRoadCodexServer(EventLoop& loop, std::string folder) {
  std::shared_ptr<CodexRPCConnection> connection =
      co_await CodexRPCConnection::launch(loop, codexCli().string(), roadTerminalHelper().string(), folder);
  co_await connection->initialize();
  co_return connection;
}

class ChatRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    // Loopback host candidates are all the engines need.
    relay.control({{"op", "configure"}, {"ice", Json::array()}});
    home = std::make_unique<CodexHome>(model.port(), CodexHomeOptions{.approvalPolicy = "on-request", .sandbox = "workspace-write"});
    home->exportEnvironment();
    makeCatalogProject(home->home(), home->workspace());
    CodexFeatureProbe::forgetRemembered();
    startHost();
    phone = std::make_unique<ChatDevicePeer>(relay, loop, deviceFactory, "Phone", temp.path() / "phone");
    tablet = std::make_unique<ChatDevicePeer>(relay, loop, deviceFactory, "Tablet", temp.path() / "tablet");
  }

  void TearDown() override {
    model.release();
    phone.reset();
    tablet.reset();
    stopHost();
    loop.runUntilIdle();
  }

  // The host as the host program makes it: the real chat host on the real
  // broker inside the relay service, bound to the service's transport. The
  // data folder and the Codex home outlive it.
  void startHost() {
    HostCodexBroker::Options options;
    options.transportFactory = [this] { return launchRoadCodexServer(loop, home->workspace().string()); };
    options.rolloutPathResolver = [](const std::string&) { return std::nullopt; };
    options.writerLockChecker = [](const std::string&) { return false; };
    codexBroker = HostCodexBroker::create(loop, std::move(options));
    host = ProjectChatHost::create(loop, {.factory = hostFactory,
                                          .shellHelper = roadTerminalHelper(),
                                          .broker = std::make_shared<HostCodexBrokerAdapter>(codexBroker),
                                          .codexHome = home->home(),
                                          .codexCLIPath = [] { return codexCli().string(); },
                                          .attachments = StudioChatAttachments{
                                              .downloads = temp.path() / "downloads",
                                              .index = temp.path() / "attachments"}});
    service = makeChatRelayService(loop, relay, store, host, calls);
    service->onPeer = [this](std::shared_ptr<DesktopSignal> signal) { desktopPeers.push_back(std::move(signal)); };
    service->start();
    service->bindChatTransport();
    ASSERT_TRUE(loop.runUntil([&] { return service->transport()->ready(); }, Seconds(20)));
  }
  void stopHost() {
    for (const auto& peer : desktopPeers) peer->close(std::nullopt);
    desktopPeers.clear();
    if (service) service->stop();
    service.reset();
    host.reset();
    if (codexBroker) codexBroker->stop();
    codexBroker.reset();
    loop.runUntilIdle();
  }
  const RelayDevice& hostDevice() const { return service->transport()->credentials().device; }

  // Pairs the device through an invitation the host opened, then opens its
  // chat session and channel.
  void pairAndConnect(ChatDevicePeer& device) {
    service->invite();
    ASSERT_TRUE(loop.runUntil([&] { return service->openInvitation().has_value(); }, Seconds(20)));
    ASSERT_TRUE(device.pair(hostDevice(), service->openInvitation()->token));
    ASSERT_TRUE(loop.runUntil([&] { return isPaired(device); }, Seconds(20)));
    connect(device);
  }
  bool isPaired(const ChatDevicePeer& device) const {
    const auto trusted = store.load<TrustedKeys>("host-trusted");
    return trusted && trusted->contains(device.id());
  }
  void connect(ChatDevicePeer& device) {
    ASSERT_TRUE(device.connect(hostDevice()));
    ASSERT_TRUE(loop.runUntil([&] { return host->sessions().contains(device.id()); }, Seconds(20)));
    openChannel(device);
  }
  void openChannel(ChatDevicePeer& device) {
    ASSERT_TRUE(openChannelToHost(device, *host));
  }

  // The kinds the device received from `from` on, for failure messages.
  static std::string kinds(const ChatDevicePeer& device, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < device.packets().size(); ++i) {
      const ChatPacket& p = device.packets()[i];
      out += p.kind + (p.kind == "rejected" || p.kind == "error" ? "(" + p.text.value_or("") + ")" : "") + " ";
    }
    return out;
  }

  // "pong" answers with a request id of its own: the next one after the ping.
  static std::optional<ChatPacket> pingPong(ChatDevicePeer& device, const ChatPacket& ping) {
    const std::size_t from = device.mark();
    if (!device.send(ping)) return std::nullopt;
    return device.waitForKind("pong", from);
  }

  ChatPacket packet(std::string kind) {
    ChatPacket p{.kind = std::move(kind)};
    p.room = room;
    p.project = project;
    return p;
  }

  // What the home's state database says of the thread, read by sqlite3.
  std::optional<std::int64_t> storedUpdatedAtMs(const std::string& thread) {
    std::optional<fs::path> database;
    for (const auto& entry : fs::directory_iterator(home->home())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("state_") && name.ends_with(".sqlite")) database = entry.path();
    }
    if (!database) return std::nullopt;
    const ChildOutput out = blockOn(
        loop, runForOutput(loop,
                           {.program = "/usr/bin/sqlite3",
                            .arguments = {"-readonly", database->string(),
                                          "SELECT coalesce(updated_at_ms, updated_at * 1000) FROM threads "
                                          "WHERE id = '" + thread + "'"}},
                           Seconds(30)));
    if (out.output.empty()) return std::nullopt;
    return std::stoll(out.output);
  }

  FakeRelay relay;
  EventLoop loop;
  TempFolder temp;
  KeychainStore keychain{temp.path()};
  PairingStore store{temp.path(), keychain};
  MockModel model;
  std::unique_ptr<CodexHome> home;
  std::shared_ptr<webrtc::PeerConnectionFactory> hostFactory = webrtc::makeGstPeerConnectionFactory(loop);
  std::shared_ptr<webrtc::PeerConnectionFactory> deviceFactory = webrtc::makeGstPeerConnectionFactory(loop);
  std::shared_ptr<HostCodexBroker> codexBroker;
  std::shared_ptr<ProjectChatHost> host;
  std::unique_ptr<DesktopHostService> service;
  std::vector<std::shared_ptr<DesktopSignal>> desktopPeers;
  std::vector<std::string> calls;
  std::unique_ptr<ChatDevicePeer> phone;
  std::unique_ptr<ChatDevicePeer> tablet;
  Uuid room = Uuid::random();
  std::string project;
};

TEST_F(ChatRoadTest, OneMessageCrossesDeviceHostBrokerAndCodexAndBack) {
  // The model reasons, asks to touch a file outside the sandbox (which needs
  // the user's approval), and answers once it ran.
  model.enqueue(Json::array({Json::array({Json{{"reasoning", "Look before touching."}},
                                          Json{{"text", "I will create the file.\n"}, {"phase", "commentary"}},
                                          Json{{"command", "touch approved.txt"}, {"escalate", "to create the file"}}}),
                             Json::array({Json{{"text", "Created approved.txt."}}})}));
  const fs::path touched = home->workspace() / "approved.txt";
  pairAndConnect(*phone);
  pairAndConnect(*tablet);

  // The catalog lists the workspace.
  const std::size_t asked = phone->mark();
  ASSERT_TRUE(phone->send(ChatPacket{.kind = "catalog"}));
  const std::optional<ChatPacket> catalog = phone->waitForKind("catalog", asked);
  ASSERT_TRUE(catalog);
  ASSERT_TRUE(catalog->choices);
  project = ProjectChatHost::projectID(home->workspace());
  EXPECT_EQ(*catalog->choices, (std::vector<ChatChoice>{{.id = project, .name = "Workspace"}}));

  // A new room opens.
  ChatPacket open = packet("open");
  open.text = "Road";
  const std::optional<ChatPacket> opened = phone->request(open, "opened");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->room, room);
  EXPECT_EQ(opened->project, project);
  EXPECT_FALSE(opened->thread);

  // The message is taken, then bound to the new thread under its own id.
  // The device holds its acknowledgements back for now.
  phone->holdAcknowledgements(true);
  ChatPacket text = packet("text");
  text.text = "Create approved.txt, please.";
  const std::size_t sent = phone->mark();
  ASSERT_TRUE(phone->request(text, "ack"));
  const std::optional<ChatPacket> bound = phone->waitForKind("thread", sent);
  ASSERT_TRUE(bound) << kinds(*phone, sent);
  EXPECT_EQ(bound->room, room);
  EXPECT_EQ(bound->clientMessageID, text.request);
  ASSERT_TRUE(bound->thread);
  const std::string thread = *bound->thread;
  EXPECT_TRUE(codexBroker->threads().find(thread) != nullptr);
  EXPECT_EQ(host->rooms().at(room).thread, thread);
  // The device's own line is delivered, and its room knows the thread.
  EXPECT_EQ(phone->rooms().at(room).thread, thread);
  EXPECT_EQ(phone->rooms().at(room).lines.at(0).delivery, ChatDeliveryState::delivered);

  // The turn runs: its state, the reasoning streamed and traced.
  const std::optional<ChatPacket> started = phone->waitFor(
      [](const ChatPacket& p) { return p.kind == "turnStateChanged" && p.turnID.has_value(); }, sent);
  ASSERT_TRUE(started) << kinds(*phone, sent);
  const std::string turn = *started->turnID;
  EXPECT_EQ(started->room, room);
  EXPECT_EQ(started->thread, thread);
  EXPECT_TRUE(phone->waitForKind("streamDelta", sent)) << kinds(*phone, sent);
  EXPECT_TRUE(phone->waitFor(
      [&](const ChatPacket& p) {
        return p.kind == "traceUpdated" && p.turnTrace && p.turnTrace->turnID == turn &&
               std::ranges::any_of(p.turnTrace->steps,
                                   [](const ChatTraceStep& s) { return s.kind == ChatTraceStepKind::reasoning; });
      },
      sent))
      << kinds(*phone, sent);

  // Codex asks before it runs the command, in the room.
  const std::optional<ChatPacket> asking = phone->waitForKind("approvalRequest", sent);
  ASSERT_TRUE(asking) << kinds(*phone, sent);
  ASSERT_TRUE(asking->approval);
  const ChatApproval approval = *asking->approval;
  EXPECT_EQ(approval.kind, ChatApproval::Kind::commandExecution);
  EXPECT_NE(approval.command.value_or("").find("touch approved.txt"), std::string::npos) << *approval.command;
  EXPECT_EQ(approval.room, room);
  EXPECT_EQ(asking->room, room);

  // The channel drops mid-turn; a new one brings again every reliable packet
  // the device did not acknowledge, and only those.
  std::set<Uuid> unacknowledged;
  for (const ChatPacket& p : phone->packets()) {
    if (p.kind == "lines" || p.kind == "thread") unacknowledged.insert(p.request);
  }
  ASSERT_TRUE(unacknowledged.contains(bound->request));
  phone->dropChannel();
  phone->acknowledgeHeld();  // lost with the channel
  const std::size_t reopened = phone->mark();
  openChannel(*phone);
  std::set<Uuid> again;
  ASSERT_TRUE(phone->runUntil([&] {
    for (std::size_t i = reopened; i < phone->packets().size(); ++i) {
      const ChatPacket& p = phone->packets()[i];
      if (p.kind == "lines" || p.kind == "thread") again.insert(p.request);
    }
    return again.size() >= unacknowledged.size();
  })) << kinds(*phone, reopened);
  EXPECT_EQ(again, unacknowledged);
  phone->holdAcknowledgements(false);
  phone->acknowledgeHeld();
  ASSERT_TRUE(phone->runUntil([&] {
    const auto pending = host->pendingDeliveries().find(phone->id());
    return pending == host->pendingDeliveries().end() || pending->second.empty();
  }));

  // A paired device outside the room cannot approve: by the time its next
  // packet is answered, nothing ran.
  ChatPacket outsider{.kind = "approvalAnswer", .request = approval.id};
  outsider.accepted = true;
  outsider.approvalDecision = "accept";
  ASSERT_TRUE(tablet->send(outsider));
  ASSERT_TRUE(pingPong(*tablet, ChatPacket{.kind = "ping"}));
  EXPECT_FALSE(fs::exists(touched));

  // The member approves: the command runs and the approval closes.
  const std::size_t approved = phone->mark();
  ChatPacket answer{.kind = "approvalAnswer", .request = approval.id};
  answer.accepted = true;
  answer.approvalDecision = "accept";
  ASSERT_TRUE(phone->send(answer));
  EXPECT_TRUE(phone->runUntil([&] { return fs::exists(touched); }));
  EXPECT_TRUE(phone->waitFor(
      [&](const ChatPacket& p) { return p.kind == "approvalClosed" && p.request == approval.id; }, approved));

  // The command's step completes with its exit code, the answer comes under
  // the stable id of its line, and the turn completes.
  EXPECT_TRUE(phone->waitFor(
      [&](const ChatPacket& p) {
        return p.kind == "traceUpdated" && p.turnTrace &&
               std::ranges::any_of(p.turnTrace->steps, [](const ChatTraceStep& s) {
                 return s.kind == ChatTraceStepKind::commandExecution && s.status == ChatTraceStepStatus::completed &&
                        s.exitCode == 0;
               });
      },
      approved))
      << kinds(*phone, approved);
  std::optional<ChatLine> answerLine;
  EXPECT_TRUE(phone->waitFor(
      [&](const ChatPacket& p) {
        if (p.kind != "lines" || !p.lines) return false;
        for (const ChatLine& line : *p.lines) {
          if (line.role == "assistant" && line.text == "Created approved.txt.") answerLine = line;
        }
        return answerLine.has_value();
      },
      approved))
      << kinds(*phone, approved);
  ASSERT_TRUE(answerLine);
  EXPECT_TRUE(std::ranges::any_of(std::views::iota(0, 8), [&](int segment) {
    return answerLine->id == ChatLine::stableID(thread, turn, segment, "assistant");
  })) << answerLine->id.toString();
  EXPECT_TRUE(phone->waitFor(
      [&](const ChatPacket& p) { return p.kind == "turnStateChanged" && p.text == "completed"; }, approved))
      << kinds(*phone, approved);

  // Acknowledged once, never again: a new channel brings none of it back.
  std::set<Uuid> acknowledged;
  for (const ChatPacket& p : phone->packets()) {
    if (p.kind == "lines" || p.kind == "thread") acknowledged.insert(p.request);
  }
  ASSERT_TRUE(phone->runUntil([&] {
    const auto pending = host->pendingDeliveries().find(phone->id());
    return pending == host->pendingDeliveries().end() || pending->second.empty();
  }));
  phone->dropChannel();
  const std::size_t third = phone->mark();
  openChannel(*phone);
  ASSERT_TRUE(pingPong(*phone, ChatPacket{.kind = "ping"}));
  for (std::size_t i = third; i < phone->packets().size(); ++i) {
    EXPECT_FALSE(acknowledged.contains(phone->packets()[i].request)) << phone->packets()[i].kind;
  }

  // The host restarts on the same data folder and Codex home; the device
  // comes back and reopens the room from its start.
  const std::vector<ChatLine> before = phone->rooms().at(room).lines;
  phone->dropChannel();
  stopHost();
  startHost();
  phone->disconnect();
  connect(*phone);
  const std::size_t back = phone->mark();
  ASSERT_TRUE(phone->send(ChatPacket{.kind = "catalog"}));
  ASSERT_TRUE(phone->waitForKind("catalog", back));
  ChatPacket reopen = packet("open");
  reopen.thread = thread;
  reopen.cursor = 0;
  const std::optional<ChatPacket> reopenedRoom = phone->request(reopen, "opened");
  ASSERT_TRUE(reopenedRoom) << kinds(*phone, back);
  EXPECT_EQ(reopenedRoom->thread, thread);

  // The history replays the turn, user line and answer under new ids: the
  // device recognises each line and keeps one copy, the answer under the id
  // it got live.
  const std::optional<std::string> answerItem = answerLine->codexItemID;
  ASSERT_TRUE(answerItem);
  ASSERT_TRUE(phone->waitFor(
      [&](const ChatPacket& p) {
        return p.kind == "lines" && p.lines &&
               std::ranges::any_of(*p.lines, [&](const ChatLine& l) { return l.codexItemID == answerItem; });
      },
      back))
      << kinds(*phone, back);

  // The thread's update time is the one in the home's state database.
  ChatPacket ping = packet("ping");
  ping.thread = thread;
  const std::optional<ChatPacket> pong = pingPong(*phone, ping);
  ASSERT_TRUE(pong);
  const std::optional<std::int64_t> updated = storedUpdatedAtMs(thread);
  ASSERT_TRUE(updated);
  EXPECT_EQ(pong->remoteUpdatedAtMs, updated);

  const std::vector<ChatLine>& after = phone->rooms().at(room).lines;
  const auto ofTurn = [&](std::string_view role) {
    return std::ranges::count_if(after, [&](const ChatLine& l) { return l.codexTurnID == turn && l.role == role; });
  };
  EXPECT_EQ(ofTurn("user"), 1);
  EXPECT_EQ(std::ranges::count(after, answerLine->text, &ChatLine::text), 1);
  EXPECT_EQ(std::ranges::count(after, answerLine->id, &ChatLine::id), 1);
  std::set<std::int64_t> segments;
  for (const ChatLine& line : after) {
    if (line.codexTurnID != turn || line.role != "trace") continue;
    ASSERT_TRUE(line.turnTrace) << line.id.toString();
    EXPECT_TRUE(segments.insert(line.turnTrace->segmentIndex).second) << line.turnTrace->segmentIndex;
  }
  EXPECT_FALSE(segments.empty());
  for (const ChatLine& line : before) {
    EXPECT_EQ(std::ranges::count(after, line.id, &ChatLine::id), 1) << line.role << ": " << line.text;
  }
  EXPECT_EQ(after.size(), before.size()) << kinds(*phone, back);

  // The store reopened from disk holds the same lines (in its own order: by
  // date, and the replay dates the lines it brings).
  const ChatHistoryStore disk(phone->store().directory(), phone->store().attachmentsRoot());
  const std::optional<CachedChatRoom> stored = disk.loadRoom(room, phone->hostKey());
  ASSERT_TRUE(stored);
  const auto byID = [](const std::vector<ChatLine>& lines) {
    std::map<Uuid, std::pair<std::string, std::string>> out;
    for (const ChatLine& line : lines) out.emplace(line.id, std::pair(line.role, line.text));
    return out;
  };
  EXPECT_EQ(stored->lines.size(), after.size());
  EXPECT_EQ(byID(stored->lines), byID(after));
}

}  // namespace
}  // namespace hx::test
