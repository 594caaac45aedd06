// Devices' git requests through the chat host against a real repository:
// who may ask, one change per project at a time and each change once,
// "gitChanged" before "gitResult", a requester that came back on a new
// channel, the size a result may have.

#include <gtest/gtest.h>

#include <fstream>

#include "core/codec/json_codec.h"
#include "tests/host/chat/chat_tools_fixture.h"
#include "tests/support/git_sandbox.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;
using Action = GitOperationRequest::Action;

class ChatGitRequestsTest : public ChatToolsTest {
 protected:
  void SetUp() override {
    ChatToolsTest::SetUp();
    sandbox.write("a.txt", "a\n");
    sandbox.commitAll("first");
    host->rebuildCatalog({StudioCatalogProject("repo", sandbox.repo()), project("other")});
    repo = ProjectChatHost::projectID(sandbox.repo());
    other = ProjectChatHost::projectID(temp.path() / "projects" / "other");
  }

  Device& registered(const std::string& name) {
    Device& d = online(name);
    ProjectChatHostTestAccess::workspaceDevices(*host).insert(d.id);
    return d;
  }
  ChatPacket request(Action action, const Uuid& room, std::optional<std::string> version = std::nullopt) {
    ChatPacket p{.kind = "gitOperation"};
    p.room = room;
    p.project = repo;
    GitOperationRequest operation;
    operation.action = action;
    operation.expectedVersion = std::move(version);
    p.gitOperation = operation;
    return p;
  }
  // Sends the request and waits for its "gitResult"; gives what the device
  // got up to it.
  std::vector<ChatPacket> ask(Device& d, const ChatPacket& p) {
    packetFrom(d, p);
    std::vector<ChatPacket> seen;
    loop.runUntil([&] {
      for (ChatPacket& got : packetsTo(d)) seen.push_back(std::move(got));
      return !seen.empty() && seen.back().kind == "gitResult" && seen.back().request == p.request;
    }, Seconds(60));
    EXPECT_TRUE(!seen.empty() && seen.back().kind == "gitResult") << kinds(seen).size();
    return seen;
  }
  GitOperationResult resultOf(Device& d, const ChatPacket& p) {
    const auto seen = ask(d, p);
    return seen.empty() || !seen.back().gitResult ? GitOperationResult{} : *seen.back().gitResult;
  }
  std::string errorOf(Device& d, const ChatPacket& p) { return resultOf(d, p).error.value_or("(no error)"); }
  std::string version(Device& d, const Uuid& room) {
    const auto result = resultOf(d, request(Action::status, room));
    return result.status ? result.status->version : "";
  }
  // A pre-commit hook that holds every commit until release().
  void holdCommits() {
    const fs::path hook = sandbox.repo() / ".git" / "hooks" / "pre-commit";
    std::ofstream(hook) << "#!/bin/sh\ntouch '" << (temp.path() / "held").string() << "'\nwhile [ ! -e '"
                        << (temp.path() / "go").string() << "' ]; do sleep 0.05; done\n";
    fs::permissions(hook, fs::perms::owner_all);
  }
  void waitUntilHeld() {
    EXPECT_TRUE(loop.runUntil([&] { return fs::exists(temp.path() / "held"); }, Seconds(60)));
  }
  void release() { std::ofstream(temp.path() / "go") << ""; }
  ChatPacket commit(const Uuid& room, const std::string& version) {
    ChatPacket p = request(Action::commit, room, version);
    p.gitOperation->message = "second";
    return p;
  }

  GitSandbox sandbox;
  std::string repo;
  std::string other;
};

TEST_F(ChatGitRequestsTest, OnlyAMemberOfTheProjectsRoomMayAsk) {
  auto& stranger = online("Stranger");
  auto& owner = registered("Owner");
  auto& guest = registered("Guest");
  const Uuid room = Uuid::random();
  // A status for a room the host does not know makes the room, the device
  // its only member, named after the project.
  EXPECT_TRUE(resultOf(owner, request(Action::status, room)).status);
  ASSERT_TRUE(host->rooms().contains(room));
  EXPECT_EQ(host->rooms().at(room).members, std::set<std::string>{owner.id});
  EXPECT_EQ(host->rooms().at(room).name, "repo");

  auto noProject = request(Action::status, room);
  noProject.project.reset();
  auto noRoom = request(Action::status, room);
  noRoom.room.reset();
  auto noOperation = request(Action::status, room);
  noOperation.gitOperation.reset();
  auto unknownProject = request(Action::status, Uuid::random());
  unknownProject.project = "not-a-project";
  auto otherProject = request(Action::status, room);
  otherProject.project = other;
  const struct {
    Device* device;
    ChatPacket packet;
    const char* error;
  } cases[] = {
      {&stranger, request(Action::status, room), "Reconnect and open the project chat."},
      {&owner, noProject, "Reconnect and open the project chat."},
      {&owner, noRoom, "Reconnect and open the project chat."},
      {&owner, noOperation, "Reconnect and open the project chat."},
      {&owner, unknownProject, "Project unavailable."},
      {&owner, otherProject, "Project unavailable."},
      {&guest, request(Action::status, room), "Project unavailable."},
      {&guest, request(Action::stage, room, "v"), "Project unavailable."},
  };
  for (const auto& c : cases) {
    const auto seen = ask(*c.device, c.packet);
    ASSERT_FALSE(seen.empty());
    const ChatPacket& reply = seen.back();
    EXPECT_EQ(reply.gitResult, GitOperationResult{.error = std::string(c.error)}) << c.error;
    EXPECT_EQ(reply.room, c.packet.room);
    EXPECT_EQ(reply.project, c.packet.project);
  }
  // Nobody was added to the room, nothing made busy or remembered.
  EXPECT_EQ(host->rooms().at(room).members, std::set<std::string>{owner.id});
  EXPECT_TRUE(host->gitBusy().empty());
  EXPECT_TRUE(host->processedRequests().empty());
}

TEST_F(ChatGitRequestsTest, OneChangePerProjectEachOnce) {
  auto& d = registered("Phone");
  auto& watcher = registered("Tablet");
  const Uuid room = Uuid::random();
  sandbox.write("b.txt", "b\n");
  EXPECT_TRUE(resultOf(d, request(Action::status, room)).status);
  ChatPacket join{.kind = "open"};
  join.room = room;
  join.project = repo;
  packetFrom(watcher, join);
  packetsTo(watcher);

  // Stage with the version of the status before; everyone in the project's
  // rooms hears of the change first.
  auto stage = ask(d, request(Action::stage, room, version(d, room)));
  EXPECT_EQ(kinds(stage), (std::vector<std::string>{"gitChanged", "gitResult"}));
  EXPECT_EQ(stage.back().gitResult, GitOperationResult{});
  EXPECT_EQ(stage.front().project, repo);
  EXPECT_EQ(kinds(packetsTo(watcher)), std::vector<std::string>{"gitChanged"});

  holdCommits();
  const ChatPacket first = commit(room, version(d, room));
  packetFrom(d, first);
  waitUntilHeld();
  EXPECT_EQ(host->gitBusy(), std::set<std::string>{repo});
  EXPECT_EQ(errorOf(d, commit(room, version(d, room))), "Another Git action is running.");
  EXPECT_EQ(errorOf(d, first), "Another Git action is running.");
  // Reading goes on meanwhile.
  EXPECT_TRUE(resultOf(d, request(Action::status, room)).status);

  release();
  const auto done = packetsUntil(d, "gitResult");
  EXPECT_EQ(kinds(done), (std::vector<std::string>{"gitChanged", "gitResult"}));
  EXPECT_EQ(done.back().request, first.request);
  EXPECT_EQ(done.back().gitResult, GitOperationResult{});
  EXPECT_EQ(sandbox.git({"log", "-1", "--format=%s"}), "second\n");
  EXPECT_TRUE(host->gitBusy().empty());
  EXPECT_EQ(errorOf(d, first), "Already handled. Refresh.");
  EXPECT_EQ(sandbox.git({"rev-list", "--count", "HEAD"}), "2\n");
}

TEST_F(ChatGitRequestsTest, ARequesterOnANewChannelHearsOnlyOfTheChange) {
  auto& d = registered("Phone");
  const Uuid room = Uuid::random();
  sandbox.write("b.txt", "b\n");
  sandbox.git({"add", "b.txt"});
  holdCommits();
  packetFrom(d, commit(room, version(d, room)));
  waitUntilHeld();
  offer(d);
  open(d);
  packetsTo(d);
  release();
  const auto after = packetsUntil(d, "gitChanged");
  loop.runUntilIdle();
  EXPECT_TRUE(ofKind(after, "gitResult").empty());
  EXPECT_TRUE(ofKind(packetsTo(d), "gitResult").empty());
  EXPECT_TRUE(host->gitBusy().empty());
}

TEST_F(ChatGitRequestsTest, AFailedPushFreesTheProject) {
  auto& d = registered("Phone");
  const Uuid room = Uuid::random();
  const auto push = ask(d, request(Action::push, room, version(d, room)));
  EXPECT_EQ(kinds(push), (std::vector<std::string>{"gitChanged", "gitResult"}));
  EXPECT_EQ(push.back().gitResult, GitOperationResult{.error = std::string("No upstream branch.")});
  EXPECT_TRUE(host->gitBusy().empty());
  sandbox.write("b.txt", "b\n");
  EXPECT_EQ(resultOf(d, request(Action::stage, room, version(d, room))), GitOperationResult{});
}

// A preview of `size` bytes whose result takes `json` bytes as JSON: control
// characters take six bytes each there.
std::string previewTaking(std::size_t json, std::size_t& size) {
  const auto measure = [](const std::string& content) {
    GitOperationResult result;
    result.filePath = "big.txt";
    result.fileContent = content;
    return result.toJson().dump().size();
  };
  const std::size_t frame = measure("");
  size = StudioGitService::previewFileLimit - 1;
  while ((json - frame - size) % 5 != 0) --size;
  const std::size_t controls = (json - frame - size) / 5;
  std::string content(controls, '\x01');
  content.append(size - controls, 'a');
  EXPECT_EQ(measure(content), json);
  return content;
}

TEST_F(ChatGitRequestsTest, AResultTakesAtMostAWholePacketLessRoom) {
  auto& d = registered("Phone");
  const Uuid room = Uuid::random();
  std::size_t size = 0;
  const std::string content = previewTaking(ProjectChatHost::maxGitResultBytes, size);
  for (const std::string& extra : {std::string(), std::string("a")}) {
    sandbox.write("big.txt", content + extra);
    ChatPacket preview = request(Action::readFile, room);
    preview.gitOperation->path = "big.txt";
    const GitOperationResult result = resultOf(d, preview);
    if (extra.empty()) {
      EXPECT_EQ(result.fileContent, content);
    } else {
      EXPECT_EQ(result, GitOperationResult{.error = std::string("Repository too large.")});
    }
  }
}

TEST(ChatGitResults, SizeIsMeasuredAsSent) {
  GitOperationResult cut;
  // Bytes that are no UTF-8 go out as U+FFFD, as the send path writes them.
  const std::size_t frame = GitOperationResult{.diff = std::string()}.toJson().dump().size();
  cut.diff = std::string(ProjectChatHost::maxGitResultBytes - frame - 3, 'a') + "\xff";
  EXPECT_EQ(ProjectChatHost::fittedGitResult(cut), cut);
  cut.diff->append("a");
  EXPECT_EQ(ProjectChatHost::fittedGitResult(cut), GitOperationResult{.error = std::string("Repository too large.")});
}

}  // namespace
}  // namespace hx::test
