// Codex threads changing outside the host: the notices two observations
// give, and the watches and monitor that make the observations, on real
// folders in virtual time.

#include <fstream>

#include "tests/host/chat/chat_host_fixture.h"

namespace hx::test {
namespace {

using CatalogIndex = std::map<std::string, CatalogThreadSnapshotEntry>;

class CodexStateTest : public ChatHostTest {
 protected:
  void SetUp() override {
    workspace.reset();
    ChatHostTest::SetUp();
    home = temp.path() / "codex";
    locks = home / "thread-writer-locks";
    std::filesystem::create_directories(locks);
  }
  void follow(const std::vector<Device*>& devices) {
    for (Device* d : devices) ProjectChatHostTestAccess::workspaceDevices(*host).insert(d->id);
  }
  // A new file in the writer-lock folder, seen by the loop.
  void lockFile(const std::string& name) {
    std::ofstream(locks / name) << "";
    loop.runUntilIdle();
  }
  void advanceMs(int ms) { loop.advance(milliseconds(ms)); }
  std::size_t brokerCallCount(const std::string& call) const {
    return static_cast<std::size_t>(std::ranges::count(broker->calls, call));
  }

  std::filesystem::path home;
  std::filesystem::path locks;
};

CatalogThreadSnapshotEntry indexEntry(std::string title, std::int64_t updated, std::string project = "P",
                                 std::string cwd = "/src/app") {
  return {.title = std::move(title),
          .updatedAtMs = updated,
          .cwd = std::move(cwd),
          .projectID = std::move(project)};
}

// --- Running threads ----------------------------------------------------------------

TEST_F(CodexStateTest, RunningThreadsThatStartOrStopAreAnnouncedOnce) {
  Device& w = online("W");
  Device& other = online("Other");
  follow({&w});
  host->publishRunningThreads({"A"});
  auto packets = packetsTo(w);
  ASSERT_EQ(packets.size(), 1u);
  ChatPacket started{.kind = "turnStateChanged", .request = packets[0].request};
  started.thread = "A";
  started.turnID = "external-running";
  EXPECT_EQ(packets[0].toJson(), started.toJson());

  host->publishRunningThreads({"A"});
  EXPECT_TRUE(packetsTo(w).empty()) << "the same set twice";

  host->publishRunningThreads({"B"});
  packets = packetsTo(w);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].thread, "B");
  EXPECT_EQ(packets[0].turnID, "external-running") << "starts before stops";
  ChatPacket stopped{.kind = "turnStateChanged", .request = packets[1].request};
  stopped.thread = "A";
  stopped.text = "completed";
  EXPECT_EQ(packets[1].toJson(), stopped.toJson());
  EXPECT_EQ(host->knownRunningThreads(), std::set<std::string>{"B"});
  EXPECT_TRUE(packetsTo(other).empty());
}

// --- Snapshot differences ------------------------------------------------------------

TEST_F(CodexStateTest, SnapshotDifferencesGiveTheirNoticesInOrder) {
  const auto ids = catalogOf({"app", "web"});
  struct Case {
    std::string name;
    CatalogIndex before;
    std::optional<CatalogIndex> after;
    std::vector<std::string> afterProjects;  // project ids; empty: as before
    std::vector<std::string> toWorkspace;    // kinds the workspace device gets, in order
    std::vector<std::string> toMember;       // kinds the room's other member gets
  };
  std::string nfd = "Cafe\xcc\x81";  // "Café" with a combining accent
  const std::vector<Case> cases = {
      {"nothing changed", {{"T", indexEntry("Chat", 1)}}, CatalogIndex{{"T", indexEntry("Chat", 1)}}, {}, {}, {}},
      {"renamed and newer",
       {{"T", indexEntry("Chat", 1)}},
       CatalogIndex{{"T", indexEntry("New", 2)}},
       {},
       {"threadRenamed", "threadUpdated", "catalogChanged"},
       {"threadUpdated"}},
      {"renamed alone",
       {{"T", indexEntry("Chat", 1)}},
       CatalogIndex{{"T", indexEntry("New", 1)}},
       {},
       {"threadRenamed"},
       {}},
      {"a title only re-encoded is no rename",
       {{"T", indexEntry("Caf\xc3\xa9", 1)}},
       CatalogIndex{{"T", indexEntry(nfd, 1)}},
       {},
       {},
       {}},
      {"newer in another project",
       {{"T", indexEntry("Chat", 1)}},
       CatalogIndex{{"T", indexEntry("Chat", 2, "Q")}},
       {},
       {"catalogChanged"},
       {}},
      {"newer in another folder",
       {{"T", indexEntry("Chat", 1)}},
       CatalogIndex{{"T", indexEntry("Chat", 2, "P", "/src/x")}},
       {},
       {"catalogChanged"},
       {}},
      {"a new thread",
       {{"T", indexEntry("Chat", 1)}},
       CatalogIndex{{"T", indexEntry("Chat", 1)}, {"U", indexEntry("Other", 5)}},
       {},
       {"catalogChanged"},
       {}},
      {"gone", {{"T", indexEntry("Chat", 1)}}, CatalogIndex{}, {}, {"threadDeleted"}, {}},
      {"unreadable, same projects", {{"T", indexEntry("Chat", 1)}}, std::nullopt, {}, {}, {}},
      {"unreadable, projects reordered",
       {{"T", indexEntry("Chat", 1)}},
       std::nullopt,
       {ids[1], ids[0]},
       {"catalogChanged"},
       {}},
  };
  Device& w = online("W");
  Device& b = online("B");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->stopCodexStateMonitors();
    follow({&w});
    const Uuid room = Uuid::random();
    host->joinOrCreateRoom(room, ids[0], "T", w.id, "Chat");
    host->joinOrCreateRoom(room, ids[0], "T", b.id, std::nullopt);
    host->publishCatalogDiff(c.before, ids);
    EXPECT_TRUE(packetsTo(w).empty()) << "the first snapshot is kept silently";
    host->publishCatalogDiff(c.after, c.afterProjects.empty() ? ids : c.afterProjects);
    const auto toW = packetsTo(w);
    EXPECT_EQ(kinds(toW), c.toWorkspace);
    EXPECT_EQ(kinds(packetsTo(b)), c.toMember);
    for (const ChatPacket& p : toW) {
      if (p.kind == "threadUpdated") {
        EXPECT_EQ(p.room, room);
        EXPECT_EQ(p.project, ids[0]);
      }
      if (p.kind == "threadRenamed") {
        EXPECT_EQ(p.text, "New");
      }
    }
    if (c.after) {
      EXPECT_EQ(host->knownCatalogThreads(), *c.after);
      const bool renamed = std::ranges::count(c.toWorkspace, "threadRenamed") > 0;
      if (host->rooms().contains(room)) {
        EXPECT_EQ(host->rooms().at(room).name, renamed ? "New" : "Chat");
      }
    } else {
      EXPECT_EQ(host->knownCatalogThreads(), c.before)
          << "an unreadable state keeps the last snapshot";
    }
    host->changeRooms([](std::map<Uuid, ActiveRoom>& rooms) { rooms.clear(); });
  }
}

TEST_F(CodexStateTest, AThreadGoneWhileRunningLosesItsRoomsWithoutACompletion) {
  const auto ids = catalogOf({"app"});
  Device& w = online("W");
  Device& member = online("Member");
  follow({&w});
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, ids[0], "T", member.id, "Chat");
  host->publishRunningThreads({"T"});
  host->publishCatalogDiff(CatalogIndex{{"T", indexEntry("Chat", 1)}}, ids);
  packetsTo(w);
  ASSERT_EQ(brokerCalls("retain T").size(), 1u);

  host->publishCatalogDiff(CatalogIndex{}, ids);
  EXPECT_EQ(kinds(packetsTo(w)), std::vector<std::string>{"threadDeleted"});
  EXPECT_TRUE(packetsTo(member).empty()) << "a member hears of it only as a workspace device";
  EXPECT_FALSE(host->rooms().contains(room));
  EXPECT_EQ(brokerCalls("release T").size(), 1u);
  EXPECT_TRUE(host->knownRunningThreads().empty());
  host->publishRunningThreads({});
  EXPECT_TRUE(packetsTo(w).empty()) << "no \"completed\" for a thread that went away";
}

// --- Watches and monitor ---------------------------------------------------------------

TEST_F(CodexStateTest, LockEventsInABurstGiveOneRunningCheckAfterTheQuietTime) {
  Device& w = online("W");
  follow({&w});
  host->startCodexStateMonitors();
  host->startCodexStateMonitors();
  EXPECT_TRUE(host->isWatchingWriterLocks());
  EXPECT_TRUE(host->isWatchingCodexHome());
  // The monitor's own passes would read too; this test watches the watches.
  ASSERT_TRUE(ProjectChatHostTestAccess::runningStateMonitor(*host));
  ProjectChatHostTestAccess::runningStateMonitor(*host)->cancel();
  loop.runUntilIdle();
  broker->runningAsked = 0;
  broker->running = {"R"};

  for (int i = 0; i < 10; ++i) {
    if (i > 0) advanceMs(50);
    lockFile("lock-" + std::to_string(i));
  }
  advanceMs(219);
  EXPECT_EQ(broker->runningAsked, 0);
  advanceMs(1);
  EXPECT_EQ(broker->runningAsked, 1);
  // The state files' read runs off the loop; its result is announced.
  std::vector<ChatPacket> packets;
  ASSERT_TRUE(loop.runUntil([&] {
    for (auto& p : packetsTo(w)) packets.push_back(p);
    return !packets.empty();
  }));
  EXPECT_EQ(packets[0].thread, "R");
  advanceMs(1000);
  EXPECT_EQ(broker->runningAsked, 1);

  // While the broker reports changes itself, writes start nothing.
  broker->live = true;
  lockFile("lock-live");
  advanceMs(1000);
  EXPECT_EQ(broker->runningAsked, 1);
}

TEST_F(CodexStateTest, WithoutALockFolderOnlyTheHomeIsWatched) {
  std::filesystem::remove_all(locks);
  Device& w = online("W");
  follow({&w});
  host->startCodexStateMonitors();
  EXPECT_FALSE(host->isWatchingWriterLocks());
  EXPECT_TRUE(host->isWatchingCodexHome());
  EXPECT_TRUE(ProjectChatHostTestAccess::runningStateMonitor(*host));

  // The next start finds the folder Codex made meanwhile.
  std::filesystem::create_directories(locks);
  host->startCodexStateMonitors();
  EXPECT_TRUE(host->isWatchingWriterLocks());
}

TEST_F(CodexStateTest, StopThenStartWatchesWithTheNewWatches) {
  Device& w = online("W");
  follow({&w});
  host->startCodexStateMonitors();
  host->stopCodexStateMonitors();
  EXPECT_FALSE(host->isWatchingWriterLocks());
  EXPECT_FALSE(ProjectChatHostTestAccess::runningStateMonitor(*host));
  host->startCodexStateMonitors();
  ProjectChatHostTestAccess::runningStateMonitor(*host)->cancel();
  loop.runUntilIdle();
  broker->runningAsked = 0;
  lockFile("after-restart");
  advanceMs(220);
  EXPECT_EQ(broker->runningAsked, 1) << "the new watch reports";
}

TEST_F(CodexStateTest, ACheckDueAfterTheLastDeviceLeftDoesNothing) {
  Device& w = online("W");
  follow({&w});
  host->startCodexStateMonitors();
  ProjectChatHostTestAccess::runningStateMonitor(*host)->cancel();
  loop.runUntilIdle();
  broker->runningAsked = 0;
  lockFile("lock");
  ProjectChatHostTestAccess::workspaceDevices(*host).clear();
  advanceMs(500);
  EXPECT_EQ(broker->runningAsked, 0);
}

TEST_F(CodexStateTest, WhileLiveTheMonitorComparesTheBrokersCatalogEvery30Seconds) {
  Device& w = online("W");
  follow({&w});
  broker->live = true;
  broker->index = CatalogIndex{{"T", indexEntry("Chat", 1)}};
  host->startCodexStateMonitors();
  loop.runUntilIdle();
  EXPECT_EQ(brokerCallCount("loadCatalog index"), 1u);
  EXPECT_TRUE(host->hasSeededCatalogSnapshot());
  broker->index = CatalogIndex{{"T", indexEntry("Renamed", 1)}};
  pass(Seconds(29));
  EXPECT_EQ(brokerCallCount("loadCatalog index"), 1u);
  EXPECT_TRUE(packetsTo(w).empty());
  pass(Seconds(1));
  EXPECT_EQ(brokerCallCount("loadCatalog index"), 2u);
  EXPECT_EQ(kinds(packetsTo(w)), std::vector<std::string>{"threadRenamed"});

  // The last device leaving ends the monitor.
  host->removeWorkspaceDevice(w.id);
  EXPECT_FALSE(ProjectChatHostTestAccess::runningStateMonitor(*host));
  EXPECT_FALSE(host->hasSeededCatalogSnapshot());
  pass(Seconds(60));
  EXPECT_EQ(brokerCallCount("loadCatalog index"), 2u);
}

}  // namespace
}  // namespace hx::test
