// Chat shells through the chat host with real shells behind the terminal
// helper: one shell per window, its folder carried from command to command
// and into a reset, the command size limit, output of a closed window or a
// gone shell, bytes that are no UTF-8.

#include <gtest/gtest.h>

#include "host/codex/shared/codex_shared_server_paths.h"
#include "platform/runtime/computer_name.h"
#include "tests/host/chat/chat_tools_fixture.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;

class ChatShellsTest : public ChatToolsTest {
 protected:
  static ChatPacket shellPacket(std::string kind, std::optional<Uuid> window) {
    ChatPacket p{.kind = std::move(kind)};
    p.terminalID = window;
    return p;
  }
  // Sends "shellExec"; its request id.
  Uuid exec(Device& d, std::string command, std::optional<Uuid> window = std::nullopt,
            std::optional<std::string> project = std::nullopt) {
    ChatPacket p = shellPacket("shellExec", window);
    p.text = std::move(command);
    p.project = std::move(project);
    packetFrom(d, p);
    return p.request;
  }
  // The "shellOutput" answering the request, waited for.
  ChatPacket outputOf(Device& d, const Uuid& request) {
    std::vector<ChatPacket> seen;
    loop.runUntil([&] {
      for (ChatPacket& p : packetsTo(d)) seen.push_back(std::move(p));
      for (const ChatPacket& p : seen) {
        if (p.kind == "shellOutput" && p.request == request) return true;
      }
      return false;
    }, Seconds(60));
    for (const ChatPacket& p : seen) {
      if (p.kind == "shellOutput" && p.request == request) return p;
    }
    ADD_FAILURE() << "no output for " << request.toString();
    return {};
  }
  ChatPacket openShell(Device& d, std::optional<Uuid> window, std::optional<std::string> project = std::nullopt) {
    ChatPacket p = shellPacket("shellOpen", window);
    p.project = std::move(project);
    packetFrom(d, p);
    const auto states = ofKind(packetsTo(d), "shellState");
    EXPECT_EQ(states.size(), 1u);
    return states.empty() ? ChatPacket{} : states.back();
  }
  // Where a shell started in the home folder says it is.
  static std::string home() { return fs::canonical(CodexSharedServerPaths::userHomeFolder()).string(); }
};

TEST_F(ChatShellsTest, AWindowKeepsItsShellAndFolder) {
  auto& d = online("Phone");
  const Uuid window = Uuid::random();
  const ChatPacket first = openShell(d, window);
  EXPECT_EQ(first.text, computerName().value_or("Computer"));
  EXPECT_EQ(first.cwd, "~");
  EXPECT_FALSE(first.exitCode);
  EXPECT_EQ(first.terminalID, window);

  const ChatPacket moved = outputOf(d, exec(d, "cd /usr && echo moved", window));
  EXPECT_EQ(moved.text, "moved\n");
  EXPECT_EQ(moved.exitCode, 0);
  EXPECT_EQ(moved.cwd, "/usr");
  EXPECT_EQ(moved.terminalID, window);
  // The second open names a project: the shell stays where it is.
  const std::string app = catalogOf({"app"})[0];
  EXPECT_EQ(openShell(d, window, app).cwd, "/usr");
  EXPECT_EQ(host->shells().size(), 1u);

  // Reset: a new shell in the folder the old one had reached.
  const pid_t before = host->shells().begin()->second->pid();
  packetFrom(d, shellPacket("shellReset", window));
  const auto states = ofKind(packetsTo(d), "shellState");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].cwd, "/usr");
  ASSERT_EQ(host->shells().size(), 1u);
  EXPECT_NE(host->shells().begin()->second->pid(), before);
  EXPECT_EQ(outputOf(d, exec(d, "pwd", window)).text, "/usr\n");
}

TEST_F(ChatShellsTest, ShellsAreKeyedByDeviceAndWindow) {
  auto& a = online("Phone");
  auto& b = online("Tablet");
  const std::string app = catalogOf({"app"})[0];
  const fs::path folder = host->catalog().at(app).directory;
  const Uuid w1 = Uuid::random();
  const Uuid w2 = Uuid::random();
  // Never opened: the shell starts in the project's folder, or at home.
  EXPECT_EQ(outputOf(a, exec(a, "pwd", w1, app)).text, fs::canonical(folder).string() + "\n");
  EXPECT_EQ(outputOf(a, exec(a, "cd /usr", w2)).cwd, "/usr");
  EXPECT_EQ(outputOf(b, exec(b, "pwd", w1, "not-a-project")).text, home() + "\n");
  const ChatPacket plain = outputOf(a, exec(a, "pwd"));
  EXPECT_FALSE(plain.terminalID);
  EXPECT_EQ(outputOf(a, exec(a, "pwd")).text, home() + "\n");
  EXPECT_EQ(host->shells().size(), 4u);
  // Only output of windows waits for acknowledgement.
  EXPECT_EQ(host->pendingDeliveries().at(a.id).size(), 2u);
}

TEST_F(ChatShellsTest, CommandsAreTrimmedAndLimited) {
  auto& d = online("Phone");
  const std::string longest = "printf %s " + std::string(ProjectChatHost::maxShellCommandBytes - 10, 'a');
  const Uuid ignored[] = {exec(d, longest + "a"), exec(d, " \n\t"), exec(d, "")};
  // Commands run in order: had an ignored one run, its output came first.
  const Uuid taken = exec(d, "\n  " + longest + " \n");
  std::vector<ChatPacket> seen = packetsUntil(d, "shellOutput");
  const auto outputs = ofKind(seen, "shellOutput");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].request, taken);
  EXPECT_EQ(outputs[0].text, std::string(ProjectChatHost::maxShellCommandBytes - 10, 'a'));
  for (const Uuid& request : ignored) EXPECT_NE(outputs[0].request, request);
  EXPECT_EQ(outputOf(d, exec(d, "printf '\\377'")).text, "\xEF\xBF\xBD");
}

TEST_F(ChatShellsTest, AShellThatEndedIsReplacedOnTheNextCommand) {
  auto& d = online("Phone");
  const std::string first = outputOf(d, exec(d, "echo $$")).text.value_or("");
  const ChatPacket ended = outputOf(d, exec(d, "exit 3"));
  EXPECT_TRUE(ended.exitCode);
  EXPECT_TRUE(host->shells().empty());
  const std::string second = outputOf(d, exec(d, "echo $$")).text.value_or("");
  EXPECT_FALSE(first.empty());
  EXPECT_NE(first, second);
}

TEST_F(ChatShellsTest, OutputOfAClosedWindowIsNeitherSentNorResent) {
  auto& d = online("Phone");
  const Uuid kept = Uuid::random();
  const Uuid closed = Uuid::random();
  const Uuid keptRequest = exec(d, "echo kept", kept);
  outputOf(d, keptRequest);
  outputOf(d, exec(d, "echo queued", closed));
  // A command still running when its window closes: its output is dropped.
  exec(d, "sleep 30; echo late", closed);
  packetFrom(d, shellPacket("shellClose", closed));
  const auto afterClose = packetsTo(d);
  EXPECT_EQ(kinds(afterClose), std::vector<std::string>{"shellClosed"});

  // On a new channel only the other window's unacknowledged output comes again.
  offer(d);
  open(d);
  const auto resent = ofKind(packetsTo(d), "shellOutput");
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].request, keptRequest);
  EXPECT_EQ(resent[0].terminalID, kept);
}

TEST_F(ChatShellsTest, AShellThatCannotStartIsReported) {
  auto& d = online("Phone");
  const std::string app = catalogOf({"app"})[0];
  fs::remove_all(host->catalog().at(app).directory);
  const ChatPacket failed = outputOf(d, exec(d, "pwd", std::nullopt, app));
  EXPECT_TRUE(failed.text && failed.text->starts_with("Couldn't open terminal: ")) << failed.text.value_or("");
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_FALSE(failed.cwd);
  const ChatPacket state = openShell(d, Uuid::random(), app);
  EXPECT_EQ(state.exitCode, 1);
  EXPECT_FALSE(state.cwd);
  EXPECT_TRUE(host->shells().empty());
}

TEST(ChatShellPaths, HomeIsShortened) {
  const struct {
    const char* path;
    const char* shown;
  } cases[] = {
      {"/home/ann", "~"}, {"/home/ann/src", "~/src"}, {"/home/anna", "/home/anna"}, {"/usr", "/usr"}, {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProjectChatHost::abbreviateHomePath(c.path, "/home/ann"), c.shown) << c.path;
}

}  // namespace
}  // namespace hx::test
