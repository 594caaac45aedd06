// A device renaming, archiving or deleting a chat, listing archived chats and
// bringing one back, against the recording broker.

#include "tests/host/chat/chat_host_fixture.h"

namespace hx::test {
namespace {

class ThreadAdminTest : public ChatHostTest {
 protected:
  void SetUp() override {
    workspace.reset();
    ChatHostTest::SetUp();
    app = catalogOf({"app"})[0];
  }
  void follow(const std::vector<Device*>& devices) {
    for (Device* d : devices) ProjectChatHostTestAccess::workspaceDevices(*host).insert(d->id);
  }
  ChatPacket request(const std::string& kind, const std::optional<std::string>& thread,
                     const std::optional<Uuid>& room = std::nullopt) {
    ChatPacket p{.kind = kind};
    p.thread = thread;
    p.room = room;
    p.project = app;
    return p;
  }
  // Two rooms bound to the thread, with the given members.
  std::pair<Uuid, Uuid> twoRooms(const std::string& thread, Device& a, Device& b) {
    const Uuid first = Uuid::random();
    const Uuid second = Uuid::random();
    host->joinOrCreateRoom(first, app, thread, a.id, "Old");
    host->joinOrCreateRoom(second, app, thread, b.id, "Old");
    return {first, second};
  }
  static ArchivedThreadSummary archived(const std::string& id, const std::string& cwd,
                                        std::optional<std::string> projectName = std::nullopt) {
    return {
        .threadID = id, .title = "Title " + id, .cwd = cwd, .projectName = std::move(projectName)};
  }

  std::string app;
};

// --- Rename ------------------------------------------------------------------------------

TEST_F(ThreadAdminTest, AnEmptyTitleIsRefusedEchoingTheRequest) {
  Device& d = online("Phone");
  const Uuid room = Uuid::random();
  for (const std::optional<std::string>& text :
       {std::optional<std::string>(" \n\t "), std::optional<std::string>()}) {
    ChatPacket p = request("renameThread", "T", room);
    p.text = text;
    packetFrom(d, p);
    const auto packets = packetsTo(d);
    ASSERT_EQ(packets.size(), 1u);
    ChatPacket refusal{.kind = "error", .request = p.request};
    refusal.room = room;
    refusal.text = "Chat title cannot be empty.";
    refusal.thread = "T";
    EXPECT_EQ(packets[0].toJson(), refusal.toJson()) << "no project";
  }
  EXPECT_TRUE(brokerCalls("renameThread").empty());
}

TEST_F(ThreadAdminTest, TitlesAreTrimmedAndCutToSixtyCharacters) {
  Device& d = online("Phone");
  const std::string coder =
      "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb";  // woman, ZWJ, laptop: one character
  const std::string a59(59, 'a');
  struct Case {
    std::string name;
    std::string text;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"61 characters", std::string(61, 'x'), std::string(60, 'x')},
      {"60 characters", std::string(60, 'x'), std::string(60, 'x')},
      {"white space around is not counted", " \n" + std::string(60, 'y') + "\t ",
       std::string(60, 'y')},
      {"an emoji sequence stays whole", a59 + coder + "b", a59 + coder},
      {"an emoji sequence at the end", a59 + "b" + coder, a59 + "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker->calls.clear();
    ChatPacket p = request("renameThread", "T");
    p.text = c.text;
    packetFrom(d, p);
    EXPECT_EQ(brokerCalls("renameThread"), std::vector<std::string>{"renameThread T " + c.title});
    const auto packets = packetsTo(d);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].text, c.title);
  }
}

TEST_F(ThreadAdminTest, ARenameCodexAcceptedReachesTheRoomsAndTheWorkspaceOnce) {
  Device& d = online("Phone");
  Device& w = online("Watcher");
  Device& other = online("Other");
  follow({&d, &w});
  const auto [first, second] = twoRooms("T", d, other);
  host->publishCatalogDiff(
      std::map<std::string, CatalogThreadSnapshotEntry>{{"T", {.title = "Old", .cwd = "/x"}}},
      {app});
  broker->calls.clear();

  ChatPacket p = request("renameThread", "T", first);
  p.text = "New";
  packetFrom(d, p);
  ChatPacket renamed{.kind = "threadRenamed", .request = p.request};
  renamed.room = first;
  renamed.project = app;
  renamed.text = "New";
  renamed.thread = "T";
  for (Device* device : {&d, &w}) {
    const auto packets = packetsTo(*device);
    ASSERT_EQ(packets.size(), 1u) << "once, also for a requester that follows the workspace";
    EXPECT_EQ(packets[0].toJson(), renamed.toJson());
  }
  EXPECT_TRUE(packetsTo(other).empty());
  EXPECT_EQ(host->rooms().at(first).name, "New");
  EXPECT_EQ(host->rooms().at(second).name, "New");
  EXPECT_EQ(host->knownCatalogThreads().at("T").title, "New");
  EXPECT_EQ(host->knownCatalogThreads().at("T").cwd, "/x");

  // A thread the snapshot does not hold gets no entry.
  p = request("renameThread", "U");
  p.text = "Other";
  packetFrom(d, p);
  EXPECT_FALSE(host->knownCatalogThreads().contains("U"));
}

// Codex refusing a rename changes nothing; refusing a delete keeps the rooms
// gone. Either way only the requester hears of it.
TEST_F(ThreadAdminTest, ARenameOrDeleteCodexRefusedTellsOnlyTheRequester) {
  struct Case {
    std::string kind;
    std::optional<std::string> text;
    std::string brokerCall;
    std::string error;
    bool roomsStay;
  };
  const Case cases[] = {
      {"renameThread", "New", "renameThread", "Couldn't rename chat.", true},
      {"deleteThread", std::nullopt, "archiveThread", "Couldn't delete chat.", false},
  };
  Device& d = online("Phone");
  Device& w = online("Watcher");
  follow({&w});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto [first, second] = twoRooms("T", d, w);
    broker->failures[c.brokerCall] = std::make_exception_ptr(Error("not connected"));
    ChatPacket p = request(c.kind, "T", first);
    p.text = c.text;
    packetFrom(d, p);
    const auto packets = packetsTo(d);
    ASSERT_EQ(packets.size(), 1u);
    ChatPacket refusal{.kind = "error", .request = p.request};
    refusal.room = first;
    refusal.text = c.error;
    refusal.thread = "T";
    EXPECT_EQ(packets[0].toJson(), refusal.toJson());
    EXPECT_TRUE(packetsTo(w).empty());
    if (c.roomsStay) {
      EXPECT_EQ(host->rooms().at(first).name, "Old");
      EXPECT_EQ(host->rooms().at(second).name, "Old");
    } else {
      EXPECT_TRUE(host->rooms().empty());
    }
  }
}

TEST_F(ThreadAdminTest, WithoutAThreadOnlyTheHostsRoomIsRenamed) {
  Device& d = online("Phone");
  Device& w = online("Watcher");
  follow({&w});
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, std::nullopt, d.id, "Old");
  for (const std::optional<Uuid>& target :
       {std::optional<Uuid>(room), std::optional<Uuid>(Uuid::random()), std::optional<Uuid>()}) {
    ChatPacket p = request("renameThread", "", target);
    p.text = "New";
    packetFrom(d, p);
    const auto packets = packetsTo(d);
    ASSERT_EQ(packets.size(), 1u);
    ChatPacket renamed{.kind = "threadRenamed", .request = p.request};
    renamed.room = target;
    renamed.project = app;
    renamed.text = "New";
    EXPECT_EQ(packets[0].toJson(), renamed.toJson());
  }
  EXPECT_EQ(host->rooms().at(room).name, "New");
  EXPECT_EQ(host->rooms().size(), 1u);
  EXPECT_TRUE(packetsTo(w).empty());
  EXPECT_TRUE(brokerCalls("renameThread").empty());
}

// --- Archive and delete --------------------------------------------------------------------

TEST_F(ThreadAdminTest, DeleteAndArchiveDropTheRoomsBeforeCodexAnswers) {
  Device& d = online("Phone");
  Device& w = online("Watcher");
  follow({&d, &w});
  std::vector<std::string> replies;
  for (const std::string kind : {"deleteThread", "archiveThread"}) {
    SCOPED_TRACE(kind);
    const auto [first, second] = twoRooms("T", d, w);
    host->publishRunningThreads({"T"});
    packetsTo(d);
    packetsTo(w);
    broker->calls.clear();
    std::size_t roomsWhenAsked = 99;
    broker->during = [&](const std::string&) { roomsWhenAsked = host->rooms().size(); };
    ChatPacket p = request(kind, "T", first);
    packetFrom(d, p);
    EXPECT_EQ(roomsWhenAsked, 0u);
    EXPECT_FALSE(host->knownRunningThreads().contains("T"));
    EXPECT_EQ(brokerCalls("archiveThread"), std::vector<std::string>{"archiveThread T"});
    EXPECT_EQ(brokerCalls("release T").size(), 2u)
        << "one reconciliation per room, each giving up its hold";
    ChatPacket deleted{.kind = "threadDeleted", .request = p.request};
    deleted.room = first;
    deleted.project = app;
    deleted.thread = "T";
    for (Device* device : {&d, &w}) {
      const auto packets = packetsTo(*device);
      ASSERT_EQ(packets.size(), 1u);
      EXPECT_EQ(packets[0].toJson(), deleted.toJson());
    }
  }
}

TEST_F(ThreadAdminTest, WithoutAThreadOnlyTheNamedRoomGoes) {
  Device& d = online("Phone");
  Device& w = online("Watcher");
  follow({&w});
  const Uuid room = Uuid::random();
  host->joinOrCreateRoom(room, app, std::nullopt, d.id, "Draft");
  for (const std::optional<Uuid>& target :
       {std::optional<Uuid>(Uuid::random()), std::optional<Uuid>(), std::optional<Uuid>(room)}) {
    ChatPacket p = request("deleteThread", "", target);
    packetFrom(d, p);
    const auto packets = packetsTo(d);
    ASSERT_EQ(packets.size(), 1u);
    ChatPacket deleted{.kind = "threadDeleted", .request = p.request};
    deleted.room = target;
    deleted.project = app;
    EXPECT_EQ(packets[0].toJson(), deleted.toJson());
  }
  EXPECT_TRUE(host->rooms().empty());
  EXPECT_TRUE(packetsTo(w).empty());
  EXPECT_TRUE(brokerCalls("archiveThread").empty());
}

// --- Archived threads and unarchive ----------------------------------------------------------

TEST_F(ThreadAdminTest, ArchivedThreadsAreNamedAfterTheProjectWhoseFolderTheyRanIn) {
  const StudioCatalogProject web = project("web");
  broker->projects = {project("app"), web};
  const std::string folder = web.directory.string();
  Device& d = online("Phone");

  ChatPacket p{.kind = "archivedThreadsList"};
  packetFrom(d, p);
  auto packets = packetsTo(d);
  ASSERT_EQ(kinds(packets), std::vector<std::string>{"archivedThreadsResult"});
  ASSERT_TRUE(packets[0].archivedThreads) << "an empty list, present";
  EXPECT_TRUE(packets[0].archivedThreads->empty());

  struct Case {
    std::string cwd;
    std::optional<std::string> fromBroker;
    std::optional<std::string> projectName;
  };
  const std::vector<Case> cases = {
      {folder, std::nullopt, "web"},
      {folder + "/", std::nullopt, "web"},
      {folder + "/../web", std::nullopt, "web"},
      {folder + "/src", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {folder, "Named by Codex", "Named by Codex"},
  };
  broker->archived.clear();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    broker->archived.push_back(
        archived("A" + std::to_string(i), cases[i].cwd, cases[i].fromBroker));
  }
  for (int i = 0; i < 54; ++i) broker->archived.push_back(archived("B" + std::to_string(i), ""));
  broker->calls.clear();
  p.request = Uuid::random();
  packetFrom(d, p);
  packets = packetsTo(d);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].request, p.request);
  EXPECT_EQ(broker->calls, (std::vector<std::string>{"listProjects", "loadArchivedThreads 50"}));
  const auto& listed = *packets[0].archivedThreads;
  ASSERT_EQ(listed.size(), 50u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].cwd);
    EXPECT_EQ(listed[i].projectName, cases[i].projectName);
    EXPECT_EQ(listed[i].cwd, cases[i].cwd);
  }
}

TEST_F(ThreadAdminTest, UnarchiveNeedsAnIdAndReportsCodexsAnswer) {
  Device& d = online("Phone");
  Device& w = online("Watcher");
  Device& w2 = online("Watcher 2");
  follow({&w, &w2});
  for (const std::optional<std::string>& thread :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ChatPacket p = request("unarchiveThread", thread);
    packetFrom(d, p);
    const auto packets = packetsTo(d);
    ASSERT_EQ(packets.size(), 1u);
    ChatPacket refusal{.kind = "error", .request = p.request};
    refusal.text = "Missing chat ID.";
    EXPECT_EQ(packets[0].toJson(), refusal.toJson());
  }
  EXPECT_TRUE(brokerCalls("unarchiveThread").empty());

  broker->failures["unarchiveThread"] = std::make_exception_ptr(Error("Thread not found: T"));
  ChatPacket p = request("unarchiveThread", "T");
  packetFrom(d, p);
  auto packets = packetsTo(d);
  ASSERT_EQ(packets.size(), 1u);
  ChatPacket refusal{.kind = "error", .request = p.request};
  refusal.thread = "T";
  refusal.text = "Couldn't unarchive chat. Thread not found: T";
  EXPECT_EQ(packets[0].toJson(), refusal.toJson());
  EXPECT_TRUE(packetsTo(w).empty());

  broker->failures.clear();
  p = request("unarchiveThread", "T");
  packetFrom(d, p);
  // The catalog poll reads Codex's state off the loop first.
  ASSERT_TRUE(loop.runUntil([&] {
    for (auto& packet : packetsTo(d)) packets.push_back(packet);
    return packets.size() == 2;
  }));
  ChatPacket unarchived{.kind = "threadUnarchived", .request = p.request};
  unarchived.thread = "T";
  EXPECT_EQ(packets[1].toJson(), unarchived.toJson());
  const auto toW = packetsTo(w);
  const auto toW2 = packetsTo(w2);
  ASSERT_EQ(kinds(toW), std::vector<std::string>{"catalogChanged"});
  ASSERT_EQ(kinds(toW2), std::vector<std::string>{"catalogChanged"});
  EXPECT_EQ(toW[0].thread, "T");
  EXPECT_EQ(toW[0].request, toW2[0].request) << "one notice for all";
  EXPECT_TRUE(packetsTo(d).empty()) << "a requester outside the workspace gets no notice";
}

}  // namespace
}  // namespace hx::test
