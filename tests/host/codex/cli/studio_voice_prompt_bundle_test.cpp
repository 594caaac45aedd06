// What a voice call tells the speech model as it starts (the prompt, the
// instructions, the background note read from the workspace, the recent
// messages), and the transcript lines a conversation shows once.

#include "host/codex/cli/studio_voice_prompt_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"
#include "host/codex/cli/studio_voice_lines.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

void writeWorkspaceFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The background note's lines after the first.
std::vector<std::string> noteLines(const std::string& note) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = note.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(note.substr(start, end - start));
  lines.push_back(note.substr(start));
  return lines;
}

// The line starting with `prefix`, or nothing.
std::optional<std::string> lineStarting(const std::string& note, const std::string& prefix) {
  for (const std::string& line : noteLines(note))
    if (line.starts_with(prefix)) return line;
  return std::nullopt;
}

// The README line (which spans to the note's last line).
std::optional<std::string> excerptOf(const std::string& note) {
  const std::size_t at = note.find(" excerpt:\n");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = note.rfind('\n', at) + 1;
  const std::size_t end = note.rfind("\nFor any live workspace inspection");
  return note.substr(start, end - start);
}

class StudioVoicePromptBundleTest : public testing::Test {
 protected:
  std::filesystem::path workspace() const { return folder / "my-app"; }
  void SetUp() override { std::filesystem::create_directory(workspace()); }

  test::TempFolder folder;
};

TEST_F(StudioVoicePromptBundleTest, GitHead) {
  struct Case {
    const char* name;
    std::optional<std::string> head;  // none: no .git at all
    bool gitIsFile;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"branch", "ref: refs/heads/feature/voice\n", false, "feature/voice"},
      {"detached", "0123456789abcdef0123456789abcdef01234567\n", false, "0123456789ab"},
      {"short", "abc1\n", false, std::nullopt},
      {"missing", std::nullopt, false, std::nullopt},
      {"worktree's .git file", "gitdir: /elsewhere/.git/worktrees/x\n", true, std::nullopt},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(workspace() / ".git");
    if (c.head && c.gitIsFile) {
      writeWorkspaceFile(workspace() / ".git", *c.head);
    } else if (c.head) {
      writeWorkspaceFile(workspace() / ".git" / "HEAD", *c.head);
    }
    EXPECT_EQ(StudioVoicePromptBundle::gitHead(workspace()), c.expected) << c.name;
    const std::string note = StudioVoicePromptBundle::backgroundContext("App", workspace(), false);
    EXPECT_EQ(lineStarting(note, "Git HEAD: "), c.expected ? std::optional("Git HEAD: " + *c.expected) : std::nullopt)
        << c.name;
  }
}

TEST_F(StudioVoicePromptBundleTest, TextsAroundTheProject) {
  StudioVoiceOptions options;
  options.directory = workspace().string() + "/";
  const std::string path = workspace().string();
  const StudioVoicePromptBundle bundle = StudioVoicePromptBundle::make(options, true, {});

  // An empty project name is the folder's.
  const std::string head =
      "## Identity, tone, and role\n\nYou are Codex, the live voice interface for the user's Halvix project session "
      "on their Linux computer, through Halvix Host.\nActive project: ";
  EXPECT_EQ(Unicode::graphemeCount(head), 169u);
  ASSERT_TRUE(bundle.prompt.starts_with(head + "my-app\nWorkspace path: " + path + "\n\nBe concise, direct,"));
  const std::string tail = bundle.prompt.substr(head.size() + 6 + 17 + path.size());
  EXPECT_EQ(Unicode::graphemeCount(tail), 1751u);
  EXPECT_TRUE(tail.ends_with("relay them accurately and concisely without inventing details.")) << tail;
  EXPECT_TRUE(tail.find("Messages from the user are prefixed with `[USER] `.") != std::string::npos);

  EXPECT_EQ(bundle.startInstructions,
            "Realtime phone voice is active for Halvix project \"my-app\" at " + path +
                ".\nExecute the user's project inspection, git, shell, or coding instructions promptly using your "
                "local workspace tools.\nKeep responses concise, direct, factual, and easy to speak aloud (include "
                "exact file names, branch names, and command results when relevant).\nDo not ask unnecessary "
                "clarifying questions when the instruction is actionable.");
  EXPECT_EQ(bundle.endInstructions,
            "Realtime voice mode has ended. Resume normal text-chat behavior for this Codex thread with standard "
            "formatting and detail.");

  ASSERT_EQ(bundle.initialItems.size(), 1u);
  EXPECT_EQ(bundle.initialItems[0].role, "developer");
  const std::vector<std::string> lines = noteLines(bundle.initialItems[0].text);
  ASSERT_EQ(lines.size(), 4u) << bundle.initialItems[0].text;
  EXPECT_EQ(lines[0],
            "Background context for this resumed Halvix Codex project call (not a user message; stay silent and do "
            "not speak until the user speaks):");
  EXPECT_EQ(lines[1], "Project name: my-app");
  EXPECT_EQ(lines[2], "Workspace directory: " + path);
  EXPECT_EQ(lines[3],
            "For any live workspace inspection, git diff/status, command execution, file edits, or detailed code "
            "questions, delegate immediately to the backend.");

  options.projectName = "Shop";
  const StudioVoicePromptBundle named = StudioVoicePromptBundle::make(options, false, {});
  EXPECT_NE(named.prompt.find("Active project: Shop\n"), std::string::npos);
  EXPECT_TRUE(named.startInstructions.starts_with("Realtime phone voice is active for Halvix project \"Shop\""));
  EXPECT_EQ(lineStarting(named.initialItems[0].text, "Project name: "), "Project name: Shop");
  EXPECT_TRUE(named.initialItems[0].text.starts_with("Background context for this active Halvix"));
}

TEST_F(StudioVoicePromptBundleTest, TopLevelEntries) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("e" + std::to_string(100 + i));
  // Scalar order: upper case before lower case, é after z.
  names.insert(names.end(), {"Zeta", "\u00e9t\u00e9"});
  for (const std::string& name : names) writeWorkspaceFile(workspace() / name, "x");
  std::filesystem::create_directory(workspace() / ".hidden");
  writeWorkspaceFile(workspace() / ".env", "SECRET=1");

  std::sort(names.begin(), names.end());
  std::string expected = "Top-level entries: ";
  for (std::size_t i = 0; i < 30; ++i) expected += (i ? ", " : "") + names[i];
  const std::string note = StudioVoicePromptBundle::backgroundContext("App", workspace(), false);
  EXPECT_EQ(lineStarting(note, "Top-level entries: "), expected);
  EXPECT_EQ(names.front(), "Zeta");
  EXPECT_EQ(note.find(".env"), std::string::npos);
}

TEST_F(StudioVoicePromptBundleTest, ReadmeExcerpt) {
  const std::filesystem::path outside = folder / "keys" / "id_secret";
  writeWorkspaceFile(outside, "PRIVATE KEY MATERIAL");
  writeWorkspaceFile(workspace() / "docs" / "intro.md", "Inside docs.");
  // 1199 bytes in 600 characters, then one whose two bytes straddle byte 1200.
  std::string twoByteCharacters;
  for (int i = 0; i < 599; ++i) twoByteCharacters += "\u00e9";
  const std::string straddling = twoByteCharacters + "a" + "\u00e9" + "tail";

  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"blank README.md beside README.txt",
       [](const std::filesystem::path& w) {
         writeWorkspaceFile(w / "README.md", " \n\t\n");
         writeWorkspaceFile(w / "README.txt", "  Plain text readme.\n");
       },
       "README.txt excerpt:\nPlain text readme."},
      {"only README", [](const std::filesystem::path& w) { writeWorkspaceFile(w / "README", "Bare."); },
       "README excerpt:\nBare."},
      {"a character cut at byte 1200",
       [&](const std::filesystem::path& w) { writeWorkspaceFile(w / "README.md", straddling); },
       "README.md excerpt:\n" + twoByteCharacters + "a\uFFFD"},
      {"800 characters kept", [](const std::filesystem::path& w) { writeWorkspaceFile(w / "README.md", std::string(1000, 'b')); },
       "README.md excerpt:\n" + std::string(800, 'b')},
      {"FIFO README.md",
       [](const std::filesystem::path& w) {
         ASSERT_EQ(::mkfifo((w / "README.md").c_str(), 0600), 0);
         writeWorkspaceFile(w / "README.txt", "After the FIFO.");
       },
       "README.txt excerpt:\nAfter the FIFO."},
      {"link out of the workspace",
       [&](const std::filesystem::path& w) { std::filesystem::create_symlink(outside, w / "README.md"); },
       std::nullopt},
      {"link inside the workspace",
       [](const std::filesystem::path& w) { std::filesystem::create_symlink("docs/intro.md", w / "README.md"); },
       "README.md excerpt:\nInside docs."},
      {"none", [](const std::filesystem::path&) {}, std::nullopt},
  };
  for (const Case& c : cases) {
    for (const char* name : {"README.md", "README.txt", "README"}) std::filesystem::remove(workspace() / name);
    c.make(workspace());
    const std::string note = StudioVoicePromptBundle::backgroundContext("App", workspace(), false);
    EXPECT_EQ(excerptOf(note), c.expected) << c.name;
    EXPECT_EQ(note.find("PRIVATE KEY"), std::string::npos) << c.name;
  }
}

TEST_F(StudioVoicePromptBundleTest, RecentMessagesWithinTheBudget) {
  // Twenty messages of 900 characters: a number, then 897 two-byte ones.
  std::string filler;
  for (int i = 0; i < 897; ++i) filler += "\u00e9";
  StudioRoleTexts messages;
  for (int i = 0; i < 20; ++i) messages.emplace_back(i % 2 ? "assistant" : "user", std::to_string(100 + i) + filler);
  ASSERT_EQ(Unicode::graphemeCount(messages[0].second), 900u);
  const auto items = StudioVoicePromptBundle::initialItemsFor("App", workspace(), false, messages);
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(items[0].role, "developer");
  for (std::size_t i = 1; i < items.size(); ++i) {
    const std::size_t source = 20 - 11 + (i - 1);
    EXPECT_EQ(items[i].role, messages[source].first) << i;
    EXPECT_EQ(items[i].text, messages[source].second) << i;
  }

  // Other roles are passed over without ending the walk; texts lose their
  // voice tag and are cut to 1200 characters; empty ones are passed over.
  const StudioRoleTexts mixed = {
      {"user", "first"},          {"system", "be nice"},    {"assistant", "[STATUS]  working "},
      {"tool", "ls"},             {"User", "capitalised"},  {"assistant", "[COMPLETE]"},
      {"user", std::string(1500, 'x')},
  };
  const auto kept = StudioVoicePromptBundle::initialItemsFor("App", workspace(), false, mixed);
  const std::vector<StudioVoiceInitialItem> expected = {
      {"user", "first"}, {"assistant", "working"}, {"user", std::string(1200, 'x')}};
  EXPECT_EQ(std::vector<StudioVoiceInitialItem>(kept.begin() + 1, kept.end()), expected);

  // Only the newest 16 are considered.
  StudioRoleTexts many;
  for (int i = 0; i < 30; ++i) many.emplace_back("user", "m" + std::to_string(i));
  const auto newest = StudioVoicePromptBundle::initialItemsFor("App", workspace(), false, many);
  ASSERT_EQ(newest.size(), 17u);
  EXPECT_EQ(newest[1].text, "m14");
  EXPECT_EQ(newest.back().text, "m29");
}

TEST_F(StudioVoicePromptBundleTest, RealtimeStartParamsHaveTheTenMembers) {
  StudioVoiceOptions options;
  options.projectName = "App";
  options.directory = workspace().string();
  const StudioRoleTexts recent = {{"user", "hello"}};
  const Json params = StudioVoicePromptBundle::realtimeStartParams(options, "thr-1", "v=0\r\n", true, recent);
  std::vector<std::string> keys;
  for (const auto& [key, value] : params.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"threadId", "version", "flushTranscriptTailOnSessionEnd",
                                            "includeStartupContext", "outputModality", "transport", "prompt",
                                            "realtimeStartInstructions", "realtimeEndInstructions", "initialItems"}));
  const StudioVoicePromptBundle bundle = StudioVoicePromptBundle::make(options, true, recent);
  EXPECT_EQ(params["threadId"], "thr-1");
  EXPECT_EQ(params["version"], "v3");
  EXPECT_EQ(params["flushTranscriptTailOnSessionEnd"], true);
  EXPECT_EQ(params["includeStartupContext"], false);
  EXPECT_EQ(params["outputModality"], "audio");
  EXPECT_EQ(params["transport"], Json::parse(R"({"type":"webrtc","sdp":"v=0\r\n"})"));
  EXPECT_EQ(params["prompt"], bundle.prompt);
  EXPECT_EQ(params["realtimeStartInstructions"], bundle.startInstructions);
  EXPECT_EQ(params["realtimeEndInstructions"], bundle.endInstructions);
  ASSERT_EQ(params["initialItems"].size(), 2u);
  EXPECT_EQ(params["initialItems"][0], Json({{"role", "developer"}, {"text", bundle.initialItems[0].text}}));
  EXPECT_EQ(params["initialItems"][1], Json({{"role", "user"}, {"text", "hello"}}));
}

TEST(StudioRecentVoiceLines, EachLineOnce) {
  using Line = StudioVoiceEvent::Line;
  StudioRecentVoiceLines recent;
  struct Step {
    std::string role;
    std::string text;
    std::optional<Line> shown;
  };
  const Step steps[] = {
      {"user", "[STATUS]  run   the\ttests ", Line{"user", "run   the\ttests"}},
      {"USER", "run the tests", std::nullopt},   // the same words
      {"assistant", "run the tests", Line{"assistant", "run the tests"}},
      {"model", "run the tests", std::nullopt},  // every other role is the assistant
      {"user", "   ", std::nullopt},
      {"user", "[ANALYSIS]", std::nullopt},
      {"user", "two", Line{"user", "two"}},
      {"user", "three", Line{"user", "three"}},
      {"user", "four", Line{"user", "four"}},
      {"user", "five", Line{"user", "five"}},
      {"user", "six", Line{"user", "six"}},
      {"user", "seven", Line{"user", "seven"}},
      // The ninth distinct line lets the first out of the window.
      {"user", "run the tests", std::nullopt},
      {"user", "eight", Line{"user", "eight"}},
      {"user", "run the tests", Line{"user", "run the tests"}},
  };
  for (const Step& step : steps) EXPECT_EQ(recent.admit(step.role, step.text), step.shown) << step.text;
}

}  // namespace
}  // namespace hx
