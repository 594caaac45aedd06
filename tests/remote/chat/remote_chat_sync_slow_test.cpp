// The first synchronisation on its whole road to the real Codex: the Node
// relay with TLS, the host's relay service with the real project-chat host on
// the real broker over a private app-server (npm, pinned) whose mock model
// answers. The Codex home lists two projects whose threads a second
// app-server client made beforehand with real turns, one of them longer than
// a page. The client lists them in its sheet, synchronises one project, pages
// in the long thread's older history, and loses the room of a thread the
// second client archives.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/chatstore/chat_history_store.h"
#include "host/chat/host_codex_broker_adapter.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/server/codex_rpc_connection.h"
#include "remote/app/sync_selection_view.h"
#include "tests/host/codex/support/app_server_session.h"
#include "tests/support/codex/catalog_project.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/remote/project_chat_client_test_access.h"
#include "tests/support/remote/remote_chat_road.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;
using Access = ProjectChatClientTestAccess;

// Turns of the long thread: two lines each, more than a 20-line page.
constexpr int kLongTurns = 12;

Task<std::shared_ptr<CodexRPCTransport>> launchCodexForTheSync(EventLoop& loop,
                                                               std::string folder) {
  std::shared_ptr<CodexRPCConnection> connection = co_await CodexRPCConnection::launch(
      loop, codexCli().string(), (binaryDir() / "libexec" / "halvix" / "HalvixTerminal").string(),
      folder);
  co_await connection->initialize();
  co_return connection;
}

class RemoteChatSyncRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (codexCli().empty()) GTEST_SKIP() << "run scripts/setup.sh to install the Codex test peer";
    home = std::make_unique<CodexHome>(model.port());
    home->exportEnvironment();
    second = home->base() / "second";
    fs::create_directories(second);
    makeCatalogProject(home->home(), home->workspace());
    makeCatalogProject(home->home(), second, "second", "Second");
    CodexFeatureProbe::forgetRemembered();

    // The threads, made before the broker connects so that it follows none.
    other = AppServerSession::launch(otherLoop, codexCli(), home->workspace().string());
    longThread = threadWithTurns(home->workspace(), "Long", kLongTurns);
    shortThread = threadWithTurns(home->workspace(), "Short", 1);
    secondThread = threadWithTurns(second, "Elsewhere", 1);
    // Gone before the host reads the threads: a thread another process
    // writes is not resumed.
    other.reset();
    otherLoop.runUntilIdle();

    HostCodexBroker::Options options;
    options.transportFactory = [this] {
      return launchCodexForTheSync(loop, home->workspace().string());
    };
    options.rolloutPathResolver = [](const std::string&) { return std::nullopt; };
    options.writerLockChecker = [](const std::string&) { return false; };
    codexBroker = HostCodexBroker::create(loop, std::move(options));
    road = std::make_unique<RemoteChatRoad>(
        loop, RemoteChatRoad::Options{
                  .broker = std::make_shared<HostCodexBrokerAdapter>(codexBroker),
                  .codexHome = home->home(),
                  .codexCLIPath = codexCli().string(),
                  .shellHelper = binaryDir() / "libexec" / "halvix" / "HalvixTerminal"});
    phone = &road->pairClient("Phone");
    chat = phone->chat;
    // Every progress text, also one replaced within the same packet.
    chat->onChange = [this, shown = chat->onChange] {
      if (shown) shown();
      const auto& progress = chat->initialSyncProgress.get();
      if (progress && (progresses.empty() || progresses.back() != *progress))
        progresses.push_back(*progress);
    };
    ASSERT_TRUE(road->connect(*phone)) << chat->status.get();
  }

  void TearDown() override {
    road.reset();
    if (codexBroker) codexBroker->stop();
    codexBroker.reset();
    loop.runUntilIdle();
    other.reset();
  }

  // A thread in `cwd` with `turns` answered turns.
  std::string threadWithTurns(const fs::path& cwd, const std::string& name, int turns) {
    const std::string id = other->startThread(cwd.string());
    for (int i = 0; i < turns; ++i) {
      model.enqueue(
          Json::array({Json::array({Json{{"text", name + " answer " + std::to_string(i)}}})}));
      other->runTurn(id, name + " question " + std::to_string(i));
    }
    EXPECT_TRUE(other->waitUntilListed(id));
    return id;
  }

  SyncSelectionState sheet() const {
    return SyncSelectionState{.shown = chat->showSyncSelectionSheet.get(),
                              .initial = chat->isInitialSyncSelection.get(),
                              .nodes = chat->syncCandidateNodes.get()};
  }
  const CatalogProjectNode* nodeWith(const std::string& thread) const {
    for (const CatalogProjectNode& node : chat->syncCandidateNodes.get()) {
      if (std::ranges::any_of(node.sessions, [&](const auto& s) { return s.threadID == thread; }))
        return &node;
    }
    return nullptr;
  }
  ChatHistoryStore store() const {
    return ChatHistoryStore(phone->historyFolder / "ClientChats",
                            phone->historyFolder / "ClientAttachments");
  }
  std::optional<CachedChatHost> storedIndex() const {
    return store().loadHost(phone->credentials.device.hostID);
  }
  Uuid roomOf(const std::string& project, const std::string& thread) const {
    return chat->roomRegistry().stableRoomID(project, thread);
  }

  EventLoop loop;
  ManualEventLoop otherLoop;
  TempFolder temp;
  MockModel model;
  std::unique_ptr<CodexHome> home;
  fs::path second;
  std::unique_ptr<AppServerSession> other;
  std::string longThread;
  std::string shortThread;
  std::string secondThread;
  std::shared_ptr<HostCodexBroker> codexBroker;
  std::unique_ptr<RemoteChatRoad> road;
  RemoteChatRoad::Client* phone = nullptr;
  std::shared_ptr<ProjectChatClient> chat;
  std::vector<std::string> progresses;
};

TEST_F(RemoteChatSyncRoadTest,
       OneProjectIsSynchronisedPagedAndLosesTheThreadArchivedOnTheComputer) {
  // The sheet lists both projects with their threads.
  ASSERT_TRUE(road->waitFor([&] {
    return chat->showSyncSelectionSheet.get() && chat->receivedFullCatalog.get() &&
           nodeWith(longThread) && nodeWith(shortThread) && nodeWith(secondThread);
  })) << "nodes: "
      << chat->syncCandidateNodes->size();
  const std::string project = nodeWith(longThread)->projectID;
  ASSERT_EQ(nodeWith(shortThread)->projectID, project);
  ASSERT_NE(nodeWith(secondThread)->projectID, project);
  const SyncSelectionView listed = SyncSelection::view(sheet(), {});
  ASSERT_EQ(listed.projects.size(), 2u);
  for (const auto& p : listed.projects) EXPECT_FALSE(p.threads.empty()) << p.name;

  // One project chosen: every room of it, counted up.
  chat->sync().startInitialSync({project}, {});
  ASSERT_TRUE(road->waitFor([&] { return chat->roomRegistry().index().hasCompletedInitialSync; }))
      << "progress: " << chat->initialSyncProgress->value_or("none")
      << ", error: " << chat->initialSyncError->value_or("none");
  EXPECT_EQ(progresses, (std::vector<std::string>{"Syncing 0/2…", "Syncing 1/2…", "Syncing 2/2…"}));
  EXPECT_EQ(chat->initialSyncError.get(), std::nullopt);
  const auto index = storedIndex();
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->hasCompletedInitialSync);
  EXPECT_EQ(index->syncedProjectIDs, std::set<std::string>{project});

  // Each room holds its thread's newest page; the long one can page back.
  const Uuid longRoom = roomOf(project, longThread);
  const auto shortStored =
      store().loadRoom(roomOf(project, shortThread), phone->credentials.device.hostID);
  ASSERT_TRUE(shortStored);
  EXPECT_EQ(shortStored->lines.size(), 2u);
  const auto longStored = store().loadRoom(longRoom, phone->credentials.device.hostID);
  ASSERT_TRUE(longStored);
  EXPECT_LE(longStored->lines.size(), 20u);
  EXPECT_FALSE(longStored->lines.empty());
  EXPECT_TRUE(longStored->historyCursor);
  EXPECT_FALSE(store().loadRoom(roomOf(nodeWith(secondThread)->projectID, secondThread),
                                phone->credentials.device.hostID));

  chat->opening().openChat(std::nullopt, longRoom, std::nullopt);
  const Uuid view = Uuid::random();
  chat->window().registerHistoryView(view);
  ASSERT_EQ(chat->room.get(), longRoom);
  for (int page = 0; page < 5 && chat->hasOlderHistory.get(); ++page) {
    const std::size_t shown = chat->lines->size();
    chat->window().loadOlderHistory();
    ASSERT_TRUE(road->waitFor([&] {
      return chat->lines->size() > shown || !chat->hasOlderHistory.get();
    })) << "page "
        << page;
  }
  EXPECT_FALSE(chat->hasOlderHistory.get());
  std::set<std::string> texts;
  std::set<Uuid> ids;
  for (const ChatLine& line : chat->lines.get()) {
    EXPECT_TRUE(ids.insert(line.id).second) << line.text;
    texts.insert(line.text);
  }
  EXPECT_EQ(chat->lines->size(), static_cast<std::size_t>(2 * kLongTurns));
  EXPECT_TRUE(texts.contains("Long question 0"));
  EXPECT_TRUE(texts.contains("Long answer " + std::to_string(kLongTurns - 1)));

  // Archived through the other client while on screen: the room goes.
  other = AppServerSession::launch(otherLoop, codexCli(), home->workspace().string());
  other->call("thread/archive", Json{{"threadId", longThread}});
  ASSERT_TRUE(road->waitFor([&] {
    return chat->toast.get() == std::optional<std::string>("Chat archived on the computer");
  })) << "toast: "
      << chat->toast->value_or("none");
  EXPECT_NE(chat->room.get(), longRoom);
  EXPECT_FALSE(store().loadRoom(longRoom, phone->credentials.device.hostID));
  const auto after = storedIndex();
  ASSERT_TRUE(after);
  EXPECT_TRUE(std::ranges::none_of(after->rooms, [&](const auto& s) { return s.id == longRoom; }));
}

TEST_F(RemoteChatSyncRoadTest, ARenameReachesTheThreadAndADeletedChatIsRestoredFromTheArchive) {
  ASSERT_TRUE(road->waitFor([&] {
    return chat->receivedFullCatalog.get() && nodeWith(longThread) && nodeWith(shortThread);
  }));
  const std::string project = nodeWith(shortThread)->projectID;
  chat->sync().startInitialSync({project}, {});
  ASSERT_TRUE(road->waitFor([&] { return chat->roomRegistry().index().hasCompletedInitialSync; }));
  const Uuid shortRoom = roomOf(project, shortThread);
  const auto inCatalog = [&](const std::string& thread) -> const CatalogSessionSummary* {
    for (const auto& node : chat->roomRegistry().index().catalogNodes) {
      for (const auto& session : node.sessions) {
        if (session.threadID == thread) return &session;
      }
    }
    return nullptr;
  };

  // Renamed on the device: the thread's name for every client, then the
  // catalog's title, and the rename is no longer pending.
  chat->threadEdits().renameRoom(shortRoom, "  Renamed on the phone\n");
  other = AppServerSession::launch(otherLoop, codexCli(), home->workspace().string());
  std::string name;
  ASSERT_TRUE(road->waitFor([&] {
    // Null until the thread has a name.
    const Json read = other->call("thread/read", Json{{"threadId", shortThread}})["thread"];
    name = read.contains("name") && read["name"].is_string() ? read["name"].get<std::string>() : "";
    return name == "Renamed on the phone";
  })) << "name: "
      << name;
  chat->sync().syncCatalog(false);
  ASSERT_TRUE(road->waitFor([&] {
    const auto* session = inCatalog(shortThread);
    return session && session->title == "Renamed on the phone" &&
           chat->roomRegistry().index().pendingRenamedThreads.empty();
  }));

  // Deleted on the device: archived on the computer, restored from there.
  chat->threadEdits().deleteRoom(shortRoom);
  ASSERT_FALSE(store().loadRoom(shortRoom, phone->credentials.device.hostID));
  ASSERT_TRUE(road->waitFor([&] {
    if (chat->isLoadingArchivedThreads.get()) return false;
    if (std::ranges::any_of(chat->archivedThreads.get(),
                            [&](const auto& a) { return a.threadID == shortThread; })) {
      return true;
    }
    chat->threadLists().requestArchived();
    return false;
  }));
  chat->threadLists().unarchive(shortThread);
  ASSERT_TRUE(road->waitFor([&] {
    return chat->toast.get() == std::optional<std::string>(ChatThreadLists::kChatRestored);
  })) << "toast: "
      << chat->toast->value_or("none");
  ASSERT_TRUE(road->waitFor([&] {
    if (!inCatalog(shortThread)) return false;
    return std::ranges::any_of(chat->projectGroups.get(), [&](const ProjectSessionGroup& group) {
      return std::ranges::any_of(
          group.sessions, [&](const SessionRowItem& row) { return row.threadID == shortThread; });
    });
  }));
  EXPECT_TRUE(std::ranges::none_of(chat->archivedThreads.get(),
                                   [&](const auto& a) { return a.threadID == shortThread; }));
}

TEST_F(RemoteChatSyncRoadTest, ARenameMadeOfflineGoesOutOnTheNextOpenAndIsThenForgotten) {
  ASSERT_TRUE(
      road->waitFor([&] { return chat->receivedFullCatalog.get() && nodeWith(shortThread); }));
  const std::string project = nodeWith(shortThread)->projectID;
  chat->sync().startInitialSync({project}, {});
  ASSERT_TRUE(road->waitFor([&] { return chat->roomRegistry().index().hasCompletedInitialSync; }));
  const Uuid shortRoom = roomOf(project, shortThread);

  // Offline with the computer's cache: the rename is kept for it.
  chat->connect(std::nullopt);
  chat->useStorageHost(phone->credentials.device.hostID);
  ASSERT_FALSE(chat->ready.get());
  chat->threadEdits().renameRoom(shortRoom, "Renamed offline");
  ASSERT_EQ(storedIndex()->pendingRenamedThreads.at(shortThread), "Renamed offline");

  ASSERT_TRUE(road->connect(*phone)) << chat->status.get();
  other = AppServerSession::launch(otherLoop, codexCli(), home->workspace().string());
  std::string name;
  ASSERT_TRUE(road->waitFor([&] {
    const Json read = other->call("thread/read", Json{{"threadId", shortThread}})["thread"];
    name = read.contains("name") && read["name"].is_string() ? read["name"].get<std::string>() : "";
    return name == "Renamed offline";
  })) << "name: "
      << name;
  chat->sync().syncCatalog(false);
  ASSERT_TRUE(
      road->waitFor([&] { return chat->roomRegistry().index().pendingRenamedThreads.empty(); }));
  EXPECT_TRUE(storedIndex()->pendingRenamedThreads.empty());
}

}  // namespace
}  // namespace hx::test
