// The client's workspace tools on their whole road: git of the project's
// workspace run by the host's real git service, the model settings through
// the host's own calls of the Codex tool, and a shell window on a real shell
// behind the terminal helper; the broker on a private app-server whose mock
// model answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "core/codec/shell_quote.h"
#include "tests/remote/chat/remote_chat_codex_fixture.h"
#include "tests/support/git_sandbox.h"

namespace hx::test {
namespace {

// One changed path as the status letters give it: the index side, then the
// worktree side, " " for unchanged.
struct ListedChange {
  std::string path;
  std::string index;
  std::string worktree;
  friend bool operator==(const ListedChange&, const ListedChange&) = default;
};

std::ostream& operator<<(std::ostream& out, const ListedChange& c) {
  return out << "'" << c.path << "' " << c.index << c.worktree;
}

std::string gitIn(const fs::path& repo, const std::string& arguments) {
  int status = 0;
  const std::string out =
      runCommand("git -C " + shellQuoted(repo.string()) + " " + arguments + " 2>&1", &status);
  EXPECT_EQ(status, 0) << arguments << ": " << out;
  return out;
}

// What git itself lists; the fields before the path are separated by single
// spaces, so the path is everything after the last of them.
std::vector<ListedChange> gitsOwnChanges(const fs::path& repo) {
  const std::string listing = gitIn(repo, "status --porcelain=v2 -z --untracked-files=all");
  const auto side = [](char letter) { return std::string(1, letter == '.' ? ' ' : letter); };
  std::vector<ListedChange> changes;
  const std::vector<std::string> records = gitRecords(listing, '\0');
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string& record = records[i];
    std::size_t fieldsBeforePath = 0;
    switch (record.front()) {
      case '?':
        changes.push_back({record.substr(2), "?", "?"});
        continue;
      case '1':
        fieldsBeforePath = 8;
        break;
      case '2':
        fieldsBeforePath = 9;
        break;
      case 'u':
        fieldsBeforePath = 10;
        break;
      default:
        continue;
    }
    std::size_t at = 0;
    for (std::size_t field = 0; field < fieldsBeforePath; ++field) at = record.find(' ', at) + 1;
    changes.push_back({record.substr(at), side(record[2]), side(record[3])});
    // A rename's record is followed by the path it came from.
    if (record.front() == '2') ++i;
  }
  std::ranges::sort(changes, {}, &ListedChange::path);
  return changes;
}

std::vector<ListedChange> changesOf(const GitRepoStatusSnapshot& snapshot) {
  std::vector<ListedChange> changes;
  for (const GitFileStatusEntry& file : snapshot.files)
    changes.push_back({file.path, file.indexStatus, file.worktreeStatus});
  std::ranges::sort(changes, {}, &ListedChange::path);
  return changes;
}

class RemoteChatWorkspaceRoadTest : public RemoteChatCodexRoadTest {
 protected:
  RemoteChatWorkspaceRoadTest() { hostRunsCodexCalls = true; }

  GitOperationResult git(GitOperationRequest request) {
    return blockOn(loop, chat->git().request(std::move(request), *chat->workspaceScope()));
  }
  GitRepoStatusSnapshot status() {
    GitOperationResult result = git({});
    EXPECT_TRUE(result.status);
    return result.status.value_or(GitRepoStatusSnapshot{});
  }
  int gitUpdates() const {
    const auto& counts = chat->gitUpdates.get();
    const auto found = counts.find(*chat->project.get());
    return found == counts.end() ? 0 : found->second;
  }

  // The last entry of the window once the host answered it.
  const TerminalEntry& finished(const TerminalSessionState& window) {
    EXPECT_TRUE(road->waitFor([&] { return !window.hasRunningEntry(); }));
    return window.entries().back();
  }
};

TEST_F(RemoteChatWorkspaceRoadTest, GitStatusIsGitsOwnAndAStageAndACommitShowInTheNext) {
  const fs::path repo = home->workspace();
  gitIn(repo, "config user.name 'Halvix Test'");
  gitIn(repo, "config user.email test@halvix.invalid");
  std::ofstream(repo / "tracked.txt") << "one\n";
  gitIn(repo, "add tracked.txt");
  gitIn(repo, "commit -q -m first");
  std::ofstream(repo / "tracked.txt") << "one\ntwo\n";
  std::ofstream(repo / "with space.txt") << "spaced\n";
  std::ofstream(repo / "naïve café.md") << "# notes\n";
  fs::create_directories(repo / "folder with space");
  std::ofstream(repo / "folder with space" / "日本語 メモ.txt") << "text\n";
  ASSERT_TRUE(road->waitFor([&] { return chat->supportsWorkspaceTools.get(); }));

  const GitRepoStatusSnapshot first = status();
  EXPECT_EQ(changesOf(first), gitsOwnChanges(repo));
  EXPECT_EQ(first.files.size(), 4u);

  const int updatesBefore = gitUpdates();
  git({.action = GitOperationRequest::Action::stage,
       .path = "naïve café.md",
       .expectedVersion = first.version});
  const GitRepoStatusSnapshot staged = status();
  EXPECT_EQ(changesOf(staged), gitsOwnChanges(repo));
  const auto notes = std::ranges::find(staged.files, "naïve café.md", &GitFileStatusEntry::path);
  ASSERT_NE(notes, staged.files.end());
  EXPECT_EQ(notes->indexStatus, "A");

  git({.action = GitOperationRequest::Action::commit,
       .message = "Add the notes",
       .expectedVersion = staged.version});
  const GitRepoStatusSnapshot committed = status();
  EXPECT_EQ(changesOf(committed), gitsOwnChanges(repo));
  EXPECT_EQ(std::ranges::count(committed.files, "naïve café.md", &GitFileStatusEntry::path), 0);
  EXPECT_EQ(committed.headOID, gitIn(repo, "rev-parse HEAD").substr(0, 40));
  ASSERT_FALSE(committed.commits.empty());
  EXPECT_EQ(committed.commits.front().subject, "Add the notes");
  // Both changes were announced to the chat's project.
  EXPECT_TRUE(road->waitFor([&] { return gitUpdates() >= updatesBefore + 2; }));
}

TEST_F(RemoteChatWorkspaceRoadTest, ModelSettingsOfTheMacAndOfAChat) {
  ASSERT_TRUE(road->waitFor([&] {
    return chat->models().supportsModelConfig() == true &&
           !chat->models().waitingRequest().has_value();
  }));
  const CodexModelConfigSummary read =
      blockOn(loop, chat->models().request(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(read.effectiveModelID(), "gpt-5.5");
  EXPECT_EQ(chat->modelConfig.get(), read);
  const auto option = read.selectedOption();
  ASSERT_TRUE(option);
  ASSERT_GE(option->efforts.size(), 2u);

  // The chat's thread, made by its first turn.
  model.enqueue(Json::array({Json::array({Json{{"text", "Hello from Codex."}}})}));
  const std::size_t sent = phone->received.size();
  send("Say hello.");
  ASSERT_TRUE(answered("Hello from Codex.", sent)) << kinds(sent);
  ASSERT_TRUE(road->waitFor([&] { return chat->thread.get().has_value(); }));
  const std::string thread = *chat->thread.get();

  const auto efforts = chat->models().availableEfforts();
  const auto other = std::ranges::find_if(
      efforts, [&](const std::string& e) { return e != chat->models().effectiveEffort(); });
  ASSERT_NE(other, efforts.end());
  const std::string effort = *other;
  const std::size_t from = phone->received.size();
  chat->models().setEffort(effort);
  const auto result = [&](const ChatPacket& p) { return p.kind == "modelConfigResult"; };
  ASSERT_TRUE(waitForPacket(result, from)) << kinds(from);
  const ChatPacket& answer = *find(result, from);
  ASSERT_EQ(answer.text, std::nullopt);
  ASSERT_TRUE(answer.threadSettings);
  EXPECT_EQ(answer.threadSettings->threadID, thread);
  EXPECT_EQ(answer.threadSettings->effort, effort);
  ASSERT_TRUE(chat->currentThreadSettings());
  EXPECT_EQ(chat->currentThreadSettings(), answer.threadSettings);
  EXPECT_EQ(chat->models().effectiveEffort(), effort);

  // A chat only this client holds: the host refuses, and the chat shows
  // what it showed before.
  const ChatThreadLiveSettings before = *chat->currentThreadSettings();
  const CachedChatRoom local{.id = Uuid::random(), .project = chat->project.get(), .title = "Here"};
  ProjectChatClientTestAccess::enterRoom(*chat, local);
  chat->roomSettings.modify([&](auto& all) { all.insert_or_assign(local.id, before); });
  const std::string refusedEffort =
      *std::ranges::find_if(efforts, [&](const std::string& e) { return e != effort; });
  chat->models().setEffort(refusedEffort);
  EXPECT_EQ(chat->models().effectiveEffort(), refusedEffort);
  ASSERT_TRUE(road->waitFor([&] { return chat->toast.get().has_value(); }));
  EXPECT_EQ(chat->toast.get(), "Couldn't save settings. Open a project chat first.");
  EXPECT_EQ(chat->currentThreadSettings(), before);
  EXPECT_EQ(chat->models().effectiveEffort(), effort);
}

TEST_F(RemoteChatWorkspaceRoadTest, AShellWindowIsInterruptedAndAnswersAgain) {
  ASSERT_TRUE(road->waitFor([&] { return chat->supportsWorkspaceTools.get(); }));
  const auto window = chat->terminals().open("Phone");
  ASSERT_TRUE(window);

  chat->terminals().run("echo halvix-marker-one", *window);
  const TerminalEntry echoed = finished(*window);
  EXPECT_EQ(echoed.output, "halvix-marker-one\n");
  EXPECT_EQ(echoed.exitCode, 0);

  // Interrupted once the shell is in it.
  const fs::path sleeping = temp.path() / "sleeping";
  chat->terminals().run("touch " + shellQuoted(sleeping.string()) + " && sleep 30", *window);
  ASSERT_TRUE(road->waitFor([&] { return fs::exists(sleeping); }));
  chat->terminals().interrupt(*window);
  const TerminalEntry interrupted = window->entries().back();
  EXPECT_EQ(interrupted.output, "^C");
  EXPECT_EQ(interrupted.exitCode, 130);
  EXPECT_FALSE(interrupted.running);

  chat->terminals().run("echo halvix-marker-two", *window);
  const TerminalEntry again = finished(*window);
  EXPECT_EQ(again.command, "echo halvix-marker-two");
  EXPECT_EQ(again.output, "halvix-marker-two\n");
  EXPECT_EQ(again.exitCode, 0);
  ASSERT_EQ(window->entries().size(), 3u);
  EXPECT_EQ(window->entries()[1], interrupted);
  EXPECT_EQ(chat->terminalWindows->size(), 1u);
}

}  // namespace
}  // namespace hx::test
