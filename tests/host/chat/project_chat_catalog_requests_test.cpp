// The project list and chat lists a device asks for, served by the host
// itself: "catalog" and its flush, the refresh after a registration or a
// Codex catalog change, "syncCatalog", "threads", and the check before a
// chat picked from a list opens.

#include <algorithm>
#include <filesystem>

#include "core/codec/json_codec.h"
#include "tests/host/chat/chat_host_fixture.h"
#include "tests/support/log_capture.h"

namespace hx::test {
namespace {

class CatalogRequestsTest : public ChatHostTest {
 protected:
  void SetUp() override {
    workspace.reset();  // the host's own workspace side
    ChatHostTest::SetUp();
  }

  // Lets the broker list the projects as they are in `names`.
  std::vector<std::string> brokerLists(const std::vector<std::string>& names) {
    broker->projects.clear();
    std::vector<std::string> ids;
    for (const auto& n : names) {
      broker->projects.push_back(project(n));
      ids.push_back(ProjectChatHost::projectID(broker->projects.back().directory));
    }
    return ids;
  }
  void register_(const std::vector<Device*>& devices) {
    for (Device* d : devices) ProjectChatHostTestAccess::workspaceDevices(*host).insert(d->id);
  }
  void refresh() {
    spawn(loop, ProjectChatHost::refreshCatalog(host), "test refresh");
    loop.runUntilIdle();
  }
  // The keys of each JSON message written to the device.
  std::vector<std::vector<std::string>> keysTo(Device& d) {
    std::vector<std::vector<std::string>> out;
    for (const Bytes& m : messagesTo(d)) {
      std::vector<std::string> keys;
      const Json json = parseJson(std::string(m.begin(), m.end()));
      for (const auto& [key, value] : json.items()) keys.push_back(key);
      std::ranges::sort(keys);
      out.push_back(keys);
    }
    return out;
  }
  static std::vector<std::string> ids(const std::vector<ChatChoice>& choices) {
    std::vector<std::string> out;
    for (const auto& c : choices) out.push_back(c.id + " " + c.name);
    return out;
  }
  static std::vector<StudioCatalogThread> newestThreads(int count) {
    std::vector<StudioCatalogThread> threads;
    for (int i = 1; i <= count; ++i)
      threads.push_back({"T" + std::to_string(i), "Chat " + std::to_string(i)});
    return threads;
  }
};

// --- catalog --------------------------------------------------------------------------

TEST_F(CatalogRequestsTest, CatalogCarriesTheProjectsAndTheFourOffersThenTheQueue) {
  const auto projectIDs = catalogOf({"app", "web"});
  Device& d = online("Phone");
  ChatPacket queued{.kind = "lines"};
  queued.room = Uuid::random();
  host->deliverReliably(queued, d.id);
  messagesTo(d);

  host->sendCatalog(d.id);
  const std::vector<std::string> catalogKeys = {"choices",
                                                "kind",
                                                "request",
                                                "supportsLiveStream",
                                                "supportsModelConfig",
                                                "supportsTerminalWindows",
                                                "workspaceTools"};
  const auto keys = keysTo(d);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], catalogKeys) << "exactly these fields";

  host->sendCatalog(d.id);
  const auto packets = packetsTo(d);
  ASSERT_EQ(kinds(packets), (std::vector<std::string>{"catalog", "lines"}));
  EXPECT_EQ(packets[1].request, queued.request) << "the queued packet follows the catalog";
  EXPECT_EQ(ids(*packets[0].choices),
            (std::vector<std::string>{projectIDs[0] + " app", projectIDs[1] + " web"}));
  EXPECT_EQ(packets[0].supportsTerminalWindows, true);
  EXPECT_EQ(packets[0].supportsModelConfig, true);
  EXPECT_EQ(packets[0].workspaceTools, true);
  EXPECT_EQ(packets[0].supportsLiveStream, true);

  host->sendCatalog(d.id);
  EXPECT_NE(packetsTo(d)[0].request, packets[0].request) << "a new request id each time";
}

TEST_F(CatalogRequestsTest, CatalogToADeviceWithoutAnOpenChannelIsNeitherSentNorKept) {
  catalogOf({"app"});
  Device& d = connect("Phone");
  host->sendCatalog(d.id);
  offer(d);
  open(d);
  EXPECT_TRUE(packetsTo(d).empty());
}

TEST_F(CatalogRequestsTest, CatalogRequestIsAnsweredByTheHost) {
  Device& d = online("Phone");
  packetFrom(d, ChatPacket{.kind = "catalog"});
  EXPECT_EQ(kinds(packetsTo(d)), std::vector<std::string>{"catalog"});
}

// The workspace monitor reloads every few seconds: a host whose user never
// ran Codex says so once, not at every reload, and again only after a home
// came and went.
TEST_F(CatalogRequestsTest, AMissingCodexHomeIsLoggedOnceUntilOneAppears) {
  LogCapture log;
  const auto missingLines = [&] {
    return std::ranges::count_if(log.lines(), [](const LogCapture::Line& l) {
      return l.message.find("no Codex home at") != std::string::npos;
    });
  };
  Device& d = online("Phone");
  for (int i = 0; i < 3; ++i) packetFrom(d, ChatPacket{.kind = "catalog"});
  EXPECT_EQ(missingLines(), 1);

  std::filesystem::create_directories(temp.path() / "codex");
  packetFrom(d, ChatPacket{.kind = "catalog"});
  std::filesystem::remove_all(temp.path() / "codex");
  packetFrom(d, ChatPacket{.kind = "catalog"});
  EXPECT_EQ(missingLines(), 2);
}

// --- Refresh --------------------------------------------------------------------------

TEST_F(CatalogRequestsTest, RefreshTellsEachWorkspaceDeviceOnlyWhenTheOrderChanged) {
  catalogOf({"app", "web"});
  Device& a = online("A");
  Device& b = online("B");
  Device& other = online("Other");
  register_({&a, &b});

  const auto reordered = brokerLists({"web", "app"});
  refresh();
  std::vector<Uuid> notices;
  for (Device* d : {&a, &b}) {
    const auto packets = packetsTo(*d);
    ASSERT_EQ(kinds(packets), (std::vector<std::string>{"catalog", "catalogChanged"}));
    EXPECT_EQ(ids(*packets[0].choices),
              (std::vector<std::string>{reordered[0] + " web", reordered[1] + " app"}));
    EXPECT_EQ(packets[1].toJson(),
              ChatPacket({.kind = "catalogChanged", .request = packets[1].request}).toJson());
    notices.push_back(packets[1].request);
  }
  EXPECT_NE(notices[0], notices[1]) << "each device its own notice";
  EXPECT_TRUE(packetsTo(other).empty());

  broker->projects[0].name = "site";
  refresh();
  EXPECT_TRUE(packetsTo(a).empty()) << "a new name alone is no change";
  EXPECT_EQ(host->orderedProjects()[0].name, "site") << "but it is kept";

  ProjectChatHostTestAccess::workspaceDevices(*host).clear();
  brokerLists({"app"});
  refresh();
  EXPECT_EQ(host->orderedProjects().size(), 1u);
  EXPECT_TRUE(packetsTo(a).empty());

  // A refresh whose host is gone asks nothing.
  const std::weak_ptr<ProjectChatHost> gone = host;
  host.reset();
  broker->calls.clear();
  spawn(loop, ProjectChatHost::refreshCatalog(gone), "test refresh");
  loop.runUntilIdle();
  EXPECT_TRUE(broker->calls.empty());
}

// Every Codex catalog change reloads the list and tells every workspace
// device, changed or not; never with the list itself.
TEST_F(CatalogRequestsTest, EveryCodexCatalogChangeSendsItsOwnNotice) {
  catalogOf({"app"});
  Device& w = online("W");
  Device& closed = connect("Closed");
  register_({&w, &closed});
  brokerLists({"app", "web"});
  broker->calls.clear();
  broker->emit(HostCodexBroker::CatalogChanged{});
  broker->emit(HostCodexBroker::CatalogChanged{});
  loop.runUntilIdle();
  EXPECT_EQ(broker->calls, (std::vector<std::string>{"listProjects", "listProjects"}));
  EXPECT_EQ(host->orderedProjects().size(), 2u);
  const auto packets = packetsTo(w);
  ASSERT_EQ(kinds(packets), (std::vector<std::string>{"catalogChanged", "catalogChanged"}));
  EXPECT_NE(packets[0].request, packets[1].request);
  EXPECT_FALSE(host->pendingDeliveries().contains(closed.id))
      << "nothing kept for a device without a channel";

  ProjectChatHostTestAccess::workspaceDevices(*host).clear();
  brokerLists({"web"});
  broker->emit(HostCodexBroker::CatalogChanged{});
  loop.runUntilIdle();
  EXPECT_EQ(host->orderedProjects().size(), 1u) << "rebuilt without anyone to tell";
  EXPECT_TRUE(packetsTo(w).empty());
}

// --- syncCatalog ----------------------------------------------------------------------

TEST_F(CatalogRequestsTest, SyncCatalogServesTheAskedProjectsInCatalogOrder) {
  const auto p = brokerLists({"alpha", "beta", "gamma"});
  broker->sessions["alpha"] = {
      CatalogSessionSummary{.threadID = "A1", .title = "First", .preview = "hi"}};
  broker->sessions["gamma"] = {
      CatalogSessionSummary{.threadID = "G1", .title = "Third", .isRunning = true}};
  broker->running = {"G1"};
  Device& d = online("Phone");
  struct Case {
    std::string name;
    std::optional<bool> includeAll;
    std::optional<std::vector<std::string>> synced;
    std::vector<std::string> nodes;  // project names of the nodes, in order
  };
  const std::vector<Case> cases = {
      {"neither field", std::nullopt, std::nullopt, {}},
      {"includeAll false, no list", false, std::nullopt, {}},
      {"an empty list", std::nullopt, std::vector<std::string>{}, {}},
      {"includeAll with a list: everything",
       true,
       std::vector<std::string>{p[1]},
       {"alpha", "beta", "gamma"}},
      {"unknown and repeated ids",
       std::nullopt,
       std::vector<std::string>{"unknown", p[1], p[1]},
       {"beta"}},
      {"catalog order, not the list's",
       false,
       std::vector<std::string>{p[2], p[0]},
       {"alpha", "gamma"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatPacket request{.kind = "syncCatalog"};
    request.includeAll = c.includeAll;
    request.syncedProjects = c.synced;
    packetFrom(d, request);
    const auto packets = packetsTo(d);
    ASSERT_EQ(kinds(packets), std::vector<std::string>{"syncCatalog"});
    const ChatPacket& reply = packets[0];
    EXPECT_EQ(reply.request, request.request);
    EXPECT_EQ(ids(*reply.choices),
              (std::vector<std::string>{p[0] + " alpha", p[1] + " beta", p[2] + " gamma"}));
    ASSERT_TRUE(reply.catalogNodes);
    std::vector<std::string> nodes;
    for (const auto& node : *reply.catalogNodes) {
      nodes.push_back(node.name);
      EXPECT_EQ(node.projectID, ProjectChatHost::projectID(project(node.name).directory));
      EXPECT_EQ(node.sessions, broker->sessions[node.name]);
    }
    EXPECT_EQ(nodes, c.nodes);
    EXPECT_EQ(reply.includeAll, c.includeAll == true) << "present, true only when asked";
    EXPECT_EQ(reply.completeSessionCatalog, true);
    EXPECT_EQ(broker->calls.back().ends_with(" index"), false) << "never asks for the thread index";
  }
  EXPECT_EQ(host->knownRunningThreads(), std::set<std::string>{"G1"});
  EXPECT_EQ(host->orderedProjects().size(), 3u) << "the catalog is the broker's list";
}

TEST_F(CatalogRequestsTest, SyncCatalogFailureAnswersOnceAndKeepsTheRunningThreads) {
  brokerLists({"alpha"});
  broker->running = {"R"};
  Device& d = online("Phone");
  ChatPacket request{.kind = "syncCatalog"};
  request.includeAll = true;
  packetFrom(d, request);
  packetsTo(d);

  broker->running = {"S"};
  broker->failures["loadCatalog"] = std::make_exception_ptr(Error("state database is busy"));
  request.request = Uuid::random();
  packetFrom(d, request);
  const auto packets = packetsTo(d);
  ASSERT_EQ(packets.size(), 1u);
  ChatPacket failure{.kind = "error", .request = request.request};
  failure.text = "Couldn't read chats.";
  EXPECT_EQ(packets[0].toJson(), failure.toJson());
  EXPECT_EQ(host->knownRunningThreads(), std::set<std::string>{"R"});
}

TEST_F(CatalogRequestsTest, OverlappingSyncsEachGetTheirOwnAnswer) {
  brokerLists({"alpha"});
  Device& d = online("Phone");
  ChatPacket first{.kind = "syncCatalog"};
  ChatPacket second{.kind = "syncCatalog"};
  // The second request arrives while the first one's chats are read.
  bool sent = false;
  broker->during = [&](const std::string& operation) {
    if (operation != "loadCatalog" || sent) return;
    sent = true;
    host->handlePacket(second, d.id);
  };
  packetFrom(d, first);
  const auto packets = packetsTo(d);
  ASSERT_EQ(kinds(packets), (std::vector<std::string>{"syncCatalog", "syncCatalog"}));
  EXPECT_EQ((std::set<Uuid>{packets[0].request, packets[1].request}),
            (std::set<Uuid>{first.request, second.request}));
}

// --- threads and open -----------------------------------------------------------------

TEST_F(CatalogRequestsTest, ThreadsListsTheTwentyNewestOfAKnownProject) {
  const auto app = catalogOf({"app"})[0];
  broker->projectThreads["app"] = newestThreads(25);
  Device& d = online("Phone");
  ChatPacket request{.kind = "threads"};
  request.project = "unknown";
  packetFrom(d, request);
  EXPECT_TRUE(packetsTo(d).empty());

  request.project = app;
  packetFrom(d, request);
  const auto packets = packetsTo(d);
  ASSERT_EQ(kinds(packets), std::vector<std::string>{"threads"});
  EXPECT_NE(packets[0].request, request.request) << "a new id, not the request's";
  EXPECT_EQ(packets[0].project, app);
  ASSERT_EQ(packets[0].choices->size(), 20u);
  EXPECT_EQ(packets[0].choices->front(), (ChatChoice{.id = "T1", .name = "Chat 1"}));
  EXPECT_EQ(packets[0].choices->back(), (ChatChoice{.id = "T20", .name = "Chat 20"}));
  EXPECT_EQ(brokerCalls("loadProjectThreads"),
            std::vector<std::string>{"loadProjectThreads app 20"});

  // A host gone while the broker lists answers nothing.
  broker->during = [&](const std::string&) { host.reset(); };
  packetFrom(d, request);
  EXPECT_TRUE(packetsTo(d).empty());
}

TEST_F(CatalogRequestsTest, OpeningAPickedThreadChecksTheFiftyNewest) {
  const auto app = catalogOf({"app"})[0];
  broker->projectThreads["app"] = newestThreads(51);
  Device& d = online("Phone");
  const auto open = [&](const std::optional<std::string>& thread,
                        const std::optional<Uuid>& room = std::nullopt) {
    ChatPacket p{.kind = "open"};
    p.project = app;
    p.thread = thread;
    p.room = room;
    broker->calls.clear();
    packetFrom(d, p);
    return p;
  };

  const ChatPacket tooOld = open("T51");
  auto packets = packetsTo(d);
  ASSERT_EQ(packets.size(), 1u);
  ChatPacket refusal{.kind = "error", .request = tooOld.request};
  refusal.text = "Chat list changed. Choose again.";
  EXPECT_EQ(packets[0].toJson(), refusal.toJson());
  EXPECT_EQ(brokerCalls("loadProjectThreads"),
            std::vector<std::string>{"loadProjectThreads app 50"});
  EXPECT_TRUE(host->rooms().empty());

  const ChatPacket found = open("T50");
  packets = packetsTo(d);
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0].kind, "opened");
  ASSERT_TRUE(host->rooms().contains(found.request)) << "the room's id is the open's request";
  EXPECT_EQ(host->rooms().at(found.request).name, "Chat 50");
  EXPECT_EQ(host->rooms().at(found.request).thread, "T50");

  // The device's room for the thread is reused: no check.
  open("T50");
  EXPECT_TRUE(brokerCalls("loadProjectThreads").empty());
  EXPECT_EQ(host->rooms().size(), 1u);

  // No check for an explicit room id nobody has, nor for an empty thread.
  const Uuid named = Uuid::random();
  open("T51", named);
  EXPECT_TRUE(brokerCalls("loadProjectThreads").empty());
  EXPECT_TRUE(host->rooms().contains(named));
  const ChatPacket empty = open("");
  EXPECT_TRUE(brokerCalls("loadProjectThreads").empty());
  EXPECT_TRUE(host->rooms().contains(empty.request));
}

TEST(RoomMatchesOpenRequest, NeedsTheThreadTheProjectAndTheDevice) {
  const chat::ActiveRoom bound{
      .id = Uuid::random(), .project = "P", .name = "n", .members = {"D"}, .thread = "T"};
  chat::ActiveRoom unbound = bound;
  unbound.thread = "";
  struct Case {
    std::string name;
    chat::ActiveRoom room;
    std::string thread;
    std::optional<std::string> project;
    std::string device;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"thread, project and member", bound, "T", "P", "D", true},
      {"another thread", bound, "U", "P", "D", false},
      {"another device", bound, "T", "P", "E", false},
      {"another project", bound, "T", "Q", "D", false},
      {"no project", bound, "T", std::nullopt, "D", false},
      {"an unbound room and an empty thread", unbound, "", "P", "D", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatPacket packet{.kind = "open"};
    packet.project = c.project;
    EXPECT_EQ(ProjectChatHost::roomMatchesOpenRequest(c.room, c.thread, packet, c.device),
              c.matches);
  }
}

}  // namespace
}  // namespace hx::test
