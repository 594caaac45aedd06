// Rooms moved into new worktrees of a real repository: a chat opened on a
// branch, an open chat switched by its slash action, refusals, and a room
// that closed while git ran.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tests/host/chat/chat_tools_fixture.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/log_capture.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;

class ChatWorktreesTest : public ChatToolsTest {
 protected:
  void SetUp() override {
    ChatToolsTest::SetUp();
    sandbox.write("a.txt", "a\n");
    sandbox.commitAll("first");
    host->rebuildCatalog({StudioCatalogProject("repo", sandbox.repo())});
    repo = ProjectChatHost::projectID(sandbox.repo());
  }

  ChatPacket openIn(const Uuid& room, std::optional<std::string> branch) {
    ChatPacket p{.kind = "open"};
    p.room = room;
    p.project = repo;
    p.worktreeBranch = std::move(branch);
    return p;
  }
  ChatPacket slash(const Uuid& room, std::optional<std::string> argument) {
    ChatPacket p{.kind = "slashAction"};
    p.room = room;
    p.project = repo;
    p.slashAction = ChatSlashActionRequest{.command = ChatSlashActionRequest::Command::createWorktree};
    p.slashAction->argument = std::move(argument);
    p.slashAction->baseBranch = "elsewhere";
    return p;
  }
  // A room of the project with these members, opened the usual way.
  Uuid roomWith(const std::vector<Device*>& members) {
    const Uuid room = Uuid::random();
    for (Device* d : members) {
      packetFrom(*d, openIn(room, std::nullopt));
      packetsTo(*d);
    }
    return room;
  }
  // Every packet up to the one holding a "lines" packet.
  std::vector<ChatPacket> untilLine(Device& d) { return packetsUntil(d, "lines"); }
  std::string checkedOut(const fs::path& folder) {
    return sandbox.git({"-C", folder.string(), "symbolic-ref", "--short", "HEAD"});
  }
  bool isNewWorktree(const std::string& path) {
    return std::regex_match(path, std::regex(std::regex_replace(
                                      (codexHome() / "worktrees").string(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"),
                                      "\\$&") +
                                      "/[0-9a-f]{6}/" + sandbox.repo().filename().string()));
  }

  GitSandbox sandbox;
  std::string repo;
};

TEST_F(ChatWorktreesTest, AChatOpenedOnABranchWorksInItsWorktree) {
  auto& d = online("Phone");
  const Uuid room = Uuid::random();
  const ChatPacket open = openIn(room, "fix");
  packetFrom(d, open);
  const auto seen = untilLine(d);
  ASSERT_EQ(kinds(seen), (std::vector<std::string>{"opened", "lines"}));
  const ChatPacket& opened = seen[0];
  EXPECT_EQ(opened.request, open.request);
  EXPECT_EQ(opened.room, room);
  EXPECT_EQ(opened.project, repo);
  EXPECT_EQ(opened.text, "repo");
  ASSERT_TRUE(opened.threadSettings && opened.threadSettings->cwd);
  const std::string path = *opened.threadSettings->cwd;
  EXPECT_TRUE(isNewWorktree(path)) << path;
  EXPECT_EQ(opened.threadSettings, (ChatThreadLiveSettings{.cwd = path, .isWorktree = true, .ownerKind = "ours"}));
  EXPECT_EQ(lineTexts(seen), std::vector<std::string>{"system: Created worktree: " + path});
  EXPECT_EQ(host->rooms().at(room).cwdOverride, fs::path(path));
  EXPECT_EQ(checkedOut(path), "codex/fix\n");
}

TEST_F(ChatWorktreesTest, ARefusedBranchAnswersTheOpenerAlone) {
  auto& d = online("Phone");
  auto& other = online("Tablet");
  const Uuid room = roomWith({&other});
  const ChatPacket open = openIn(room, "-x");
  packetFrom(d, open);
  const auto seen = packetsUntil(d, "error");
  ASSERT_EQ(kinds(seen), std::vector<std::string>{"error"});
  EXPECT_EQ(seen[0].request, open.request);
  EXPECT_EQ(seen[0].room, room);
  EXPECT_EQ(seen[0].text, "Couldn't create worktree: Invalid branch name.");
  loop.runUntilIdle();
  EXPECT_TRUE(packetsTo(d).empty());
  EXPECT_TRUE(packetsTo(other).empty());
  EXPECT_FALSE(host->rooms().at(room).cwdOverride);
  EXPECT_FALSE(fs::exists(codexHome() / "worktrees"));
}

TEST_F(ChatWorktreesTest, TheSlashActionMovesEveryMember) {
  auto& a = online("Phone");
  auto& b = online("Tablet");
  const Uuid room = roomWith({&a, &b});
  packetFrom(a, slash(room, "fix"));
  for (Device* d : {&a, &b}) {
    const auto seen = untilLine(*d);
    ASSERT_EQ(kinds(seen), (std::vector<std::string>{"threadSettingsChanged", "lines"}));
    ASSERT_TRUE(seen[0].threadSettings && seen[0].threadSettings->cwd);
    const std::string path = *seen[0].threadSettings->cwd;
    EXPECT_EQ(seen[0].threadSettings,
              (ChatThreadLiveSettings{.cwd = path, .isWorktree = true, .ownerKind = "ours"}));
    EXPECT_EQ(seen[0].room, room);
    EXPECT_EQ(seen[0].project, repo);
    EXPECT_EQ(lineTexts(seen), std::vector<std::string>{"system: Switched to worktree: " + path});
    EXPECT_EQ(host->rooms().at(room).cwdOverride, fs::path(path));
  }
  const fs::path first = *host->rooms().at(room).cwdOverride;
  EXPECT_EQ(checkedOut(first), "codex/fix\n");

  // Git requests of the room now run in the worktree.
  ProjectChatHostTestAccess::workspaceDevices(*host).insert(a.id);
  ChatPacket status{.kind = "gitOperation"};
  status.room = room;
  status.project = repo;
  status.gitOperation = GitOperationRequest{};
  packetFrom(a, status);
  const auto reply = ofKind(packetsUntil(a, "gitResult"), "gitResult");
  ASSERT_TRUE(reply.back().gitResult && reply.back().gitResult->status);
  EXPECT_EQ(reply.back().gitResult->status->branch, "codex/fix");

  // Switching again starts from the project's own checkout, not from the
  // worktree the room is in.
  fs::create_directories(first / "only-in-worktree");
  std::ofstream(first / "only-in-worktree" / "f") << "x";
  sandbox.git({"-C", first.string(), "add", "-A"});
  sandbox.git({"-C", first.string(), "commit", "-m", "worktree only"});
  packetFrom(a, slash(room, std::nullopt));
  const auto again = untilLine(a);
  ASSERT_TRUE(again[0].threadSettings && again[0].threadSettings->cwd);
  const fs::path second = *again[0].threadSettings->cwd;
  EXPECT_NE(second, first);
  EXPECT_FALSE(fs::exists(second / "only-in-worktree"));
  EXPECT_TRUE(std::regex_match(checkedOut(second), std::regex("codex/wt-[0-9a-f]{6}\n")));
}

TEST_F(ChatWorktreesTest, TheBrokersSettingsOfTheThreadAreKept) {
  auto& a = online("Phone");
  const Uuid room = Uuid::random();
  ChatPacket open = openIn(room, std::nullopt);
  open.thread = "T1";
  packetFrom(a, open);
  packetsTo(a);
  broker->settings["T1"] = ChatThreadLiveSettings{.threadID = "T1", .model = "m", .cwd = "/old", .ownerKind = "desktop"};
  ChatPacket move = slash(room, "fix");
  move.thread = "T1";
  packetFrom(a, move);
  const auto seen = untilLine(a);
  ASSERT_EQ(kinds(seen), (std::vector<std::string>{"threadSettingsChanged", "lines"}));
  const std::string path = host->rooms().at(room).cwdOverride.value_or("").string();
  EXPECT_EQ(seen[0].thread, "T1");
  EXPECT_EQ(seen[0].threadSettings, (ChatThreadLiveSettings{
                                        .threadID = "T1", .model = "m", .cwd = path, .isWorktree = true,
                                        .ownerKind = "desktop"}));
}

TEST_F(ChatWorktreesTest, ARefusedSlashActionTellsTheRoomAndChangesNothing) {
  auto& a = online("Phone");
  auto& b = online("Tablet");
  const Uuid room = roomWith({&a, &b});
  packetFrom(b, slash(room, "-x"));
  for (Device* d : {&a, &b}) {
    const auto seen = untilLine(*d);
    EXPECT_EQ(lineTexts(seen), std::vector<std::string>{"system: Couldn't create worktree: Invalid branch name."});
    EXPECT_EQ(kinds(seen), std::vector<std::string>{"lines"});
  }
  EXPECT_FALSE(host->rooms().at(room).cwdOverride);
}

TEST_F(ChatWorktreesTest, ARoomClosedWhileGitRanHearsNothing) {
  // git holds the checkout of the new worktree until the room is gone.
  const fs::path hook = sandbox.repo() / ".git" / "hooks" / "post-checkout";
  std::ofstream(hook) << "#!/bin/sh\ntouch '" << (temp.path() / "held").string() << "'\nwhile [ ! -e '"
                      << (temp.path() / "go").string() << "' ]; do sleep 0.05; done\n";
  fs::permissions(hook, fs::perms::owner_all);
  LogCapture log;
  auto& d = online("Phone");
  const Uuid room = Uuid::random();
  packetFrom(d, openIn(room, "fix"));
  ASSERT_TRUE(loop.runUntil([&] { return fs::exists(temp.path() / "held"); }, Seconds(60)));
  host->changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) { rooms.erase(room); });
  std::ofstream(temp.path() / "go") << "";
  EXPECT_TRUE(loop.runUntil([&] { return log.contains("made for a chat that has closed"); },
                            Seconds(60)));
  loop.runUntilIdle();
  EXPECT_TRUE(packetsTo(d).empty());
  EXPECT_FALSE(host->rooms().contains(room));
}

}  // namespace
}  // namespace hx::test
