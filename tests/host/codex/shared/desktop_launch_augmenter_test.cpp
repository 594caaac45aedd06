#include "host/codex/shared/codex_desktop_launch_augmenter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

using Args = std::vector<std::string>;

const std::string kDesktopCLI =
    "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex";
const std::string kResources = "/Applications/ChatGPT.app/Contents/Resources";
const std::string kHome = "/Users/me";
const std::string kGit = "/Users/me/.cache/codex-runtimes/codex-primary-runtime/dependencies/bin/fallback/git";
const std::string kSocket = "/Users/me/.codex/halvix-shared-app-server.sock";

// A file-exists test that knows exactly these files.
CodexDesktopLaunchAugmenter::FileExists existingFiles(std::set<std::string> files) {
  return [files = std::move(files)](const std::string& path) { return files.count(path) != 0; };
}

AugmentedLaunch augment(const std::string& cli, const Args& args, CodexEnvironment environment,
                        std::set<std::string> files) {
  environment.try_emplace("CODEX_HOME", "/Users/me/.codex");
  return CodexDesktopLaunchAugmenter::augment(cli, args, environment, kSocket, kHome, existingFiles(std::move(files)));
}

TEST(LaunchAugmenterTest, ResourcesOfTheOuterBundle) {
  EXPECT_EQ(CodexDesktopLaunchAugmenter::appBundleResourcesURL(kDesktopCLI), kResources);
  EXPECT_EQ(CodexDesktopLaunchAugmenter::appBundleResourcesURL("/opt/homebrew/bin/codex"), std::nullopt);
  EXPECT_EQ(CodexDesktopLaunchAugmenter::appBundleResourcesURL("/A.app/Contents/MacOS/codex"), std::nullopt);
}

TEST(LaunchAugmenterTest, DesktopRuntimeAdditions) {
  const auto launch = augment(kDesktopCLI, {"app-server", "--listen", "stdio://"}, {},
                              {kResources + "/cua_node/bin/node", kResources + "/cua_node/bin/node_repl"});
  const std::string repl = kResources + "/cua_node/bin/node_repl";
  EXPECT_EQ(launch.arguments,
            (Args{"app-server", "--plugin-mcp-launch-cwd", "unified-computer-use@openai-bundled", "cua_repl",
                  "/Users/me/.codex", "--mcp-launch-cwd", "node_repl", repl, "/Users/me/.codex", "--mcp-launch-cwd",
                  "artifact_session", repl, "/Users/me/.codex", "--listen", "unix://" + kSocket}));
  EXPECT_EQ(launch.environment.at("CODEX_MCP_NODE_PATH"), kResources + "/cua_node/bin/node");
  EXPECT_EQ(launch.environment.at("CODEX_APP_RUNTIME_CLI_PATH"), kDesktopCLI);
  EXPECT_EQ(launch.environment.count("GIT_CONFIG_COUNT"), 0u);
}

TEST(LaunchAugmenterTest, ArgumentsOutsideABundle) {
  struct Case {
    Args in;
    Args out;
  };
  const Case cases[] = {
      {{"--enable", "feature_x"}, {"--enable", "feature_x", "app-server", "--listen", "unix://" + kSocket}},
      {{"app-server", "--stdio", "--listen=stdio://", "-c", "x=1"},
       {"app-server", "-c", "x=1", "--listen", "unix://" + kSocket}},
      {{}, {"app-server", "--listen", "unix://" + kSocket}},
  };
  for (const auto& c : cases) EXPECT_EQ(augment("/opt/homebrew/bin/codex", c.in, {}, {}).arguments, c.out);
}

TEST(LaunchAugmenterTest, KeepsLaunchCwdsAlreadyThere) {
  const std::string repl = kResources + "/cua_node/bin/node_repl";
  const auto launch = augment(kDesktopCLI, {"app-server", "--mcp-launch-cwd", "node_repl", "/x", "/y"}, {}, {repl});
  EXPECT_EQ(launch.arguments,
            (Args{"app-server", "--mcp-launch-cwd", "node_repl", "/x", "/y", "--plugin-mcp-launch-cwd",
                  "unified-computer-use@openai-bundled", "cua_repl", "/Users/me/.codex", "--mcp-launch-cwd",
                  "artifact_session", repl, "/Users/me/.codex", "--listen", "unix://" + kSocket}));
}

TEST(LaunchAugmenterTest, EnvironmentVariablesOfTheServer) {
  const auto launch = augment("/opt/homebrew/bin/codex", {"app-server"},
                              {{"CODEX_CLI_PATH", "/shim"}, {"CODEX_APP_RUNTIME_CLI_PATH", "/old"}, {"KEEP", "1"}}, {});
  EXPECT_EQ(launch.environment.count("CODEX_CLI_PATH"), 0u);
  EXPECT_EQ(launch.environment.at("CODEX_APP_RUNTIME_CLI_PATH"), "/opt/homebrew/bin/codex");
  EXPECT_EQ(launch.environment.at("KEEP"), "1");
}

TEST(LaunchAugmenterTest, GitCredentialBlock) {
  const std::string e = "https://chatgpt.com/backend-api/codex/sites/git/";
  const auto launch = augment("/opt/homebrew/bin/codex", {"app-server"}, {{"GIT_CONFIG_COUNT", "1"}}, {kGit});
  const auto& env = launch.environment;
  EXPECT_EQ(env.at("CODEX_APP_RUNTIME_GIT_PATH"), kGit);
  EXPECT_EQ(env.at("GIT_CONFIG_COUNT"), "11");
  EXPECT_EQ(env.at("GIT_CONFIG_KEY_1"), "credential." + e + ".helper");
  EXPECT_EQ(env.at("GIT_CONFIG_VALUE_1"), "");
  EXPECT_EQ(env.at("GIT_CONFIG_KEY_2"), "credential." + e + ".helper");
  EXPECT_EQ(env.at("GIT_CONFIG_VALUE_2"), "!exec /opt/homebrew/bin/codex git-credential");
  EXPECT_EQ(env.at("GIT_CONFIG_KEY_3"), "credential." + e + ".useHttpPath");
  EXPECT_EQ(env.at("GIT_CONFIG_VALUE_3"), "true");
  EXPECT_EQ(env.at("GIT_CONFIG_KEY_4"), "http." + e + ".proactiveAuth");
  EXPECT_EQ(env.at("GIT_CONFIG_VALUE_4"), "auto");
  EXPECT_EQ(env.at("GIT_CONFIG_KEY_5"), "http." + e + ".followRedirects");
  EXPECT_EQ(env.at("GIT_CONFIG_VALUE_5"), "false");
  EXPECT_EQ(env.at("GIT_CONFIG_KEY_6"), "credential.https://staging.chatgpt.com/backend-api/codex/sites/git/.helper");
  EXPECT_EQ(env.at("GIT_CONFIG_KEY_10"), "http.https://staging.chatgpt.com/backend-api/codex/sites/git/.followRedirects");
  EXPECT_EQ(env.count("GIT_CONFIG_KEY_0"), 0u);
  EXPECT_EQ(env.count("GIT_CONFIG_KEY_11"), 0u);
}

TEST(LaunchAugmenterTest, GitCountsThatAreNotCounts) {
  for (const char* count : {"", "x", "1 ", "-3", "99999999999"}) {
    const auto launch = augment("/opt/homebrew/bin/codex", {}, {{"GIT_CONFIG_COUNT", count}}, {kGit});
    EXPECT_EQ(launch.environment.at("GIT_CONFIG_COUNT"), "10") << count;
    EXPECT_EQ(launch.environment.count("GIT_CONFIG_KEY_0"), 1u) << count;
  }
  EXPECT_EQ(augment("/opt/homebrew/bin/codex", {}, {{"GIT_CONFIG_COUNT", "+2"}}, {kGit}).environment.at("GIT_CONFIG_COUNT"),
            "12");
}

TEST(LaunchAugmenterTest, ExistingBlockIsLeftAlone) {
  const CodexEnvironment environment{
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "credential.https://chatgpt.com/backend-api/codex/sites/git/.helper"},
      {"GIT_CONFIG_VALUE_0", "x"},
  };
  const auto launch = augment("/opt/homebrew/bin/codex", {}, environment, {kGit});
  EXPECT_EQ(launch.environment.at("GIT_CONFIG_COUNT"), "1");
  EXPECT_EQ(launch.environment.count("GIT_CONFIG_KEY_1"), 0u);
}

TEST(LaunchAugmenterTest, HelperCommandQuoting) {
  struct Case {
    const char* path;
    const char* command;
  };
  const Case cases[] = {
      {"/usr/local/bin/codex", "!exec /usr/local/bin/codex git-credential"},
      {"/Applications/My Apps/codex", "!exec \"/Applications/My Apps/codex\" git-credential"},
      {"/tmp/a\"b", "!exec '/tmp/a\"b' git-credential"},
      {"/tmp/$(touch x)", "!exec '/tmp/$(touch x)' git-credential"},
      {"/tmp/`id` x", "!exec '/tmp/`id` x' git-credential"},
      {"/tmp/a\\b", "!exec '/tmp/a\\b' git-credential"},
      {"/tmp/it's", "!exec '/tmp/it'\\''s' git-credential"},
      {"/tmp/a\nb", "!exec '/tmp/a\nb' git-credential"},
  };
  for (const auto& c : cases) EXPECT_EQ(CodexDesktopLaunchAugmenter::gitCredentialHelperCommand(c.path), c.command);
}

// git runs the helper line with the shell: whatever the path holds, the line
// runs exactly that file with "git-credential" and nothing else.
TEST(LaunchAugmenterTest, HelperCommandRunsExactlyThePath) {
  test::TempFolder folder;
  const std::filesystem::path out = folder / "out";
  for (const char* name : {"plain", "with space", "q\"uote", "d$(touch pwned)", "b`touch pwned`", "back\\slash",
                           "new\nline", "it's", "semi;touch pwned"}) {
    const std::filesystem::path script = folder / name;
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << out.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    std::filesystem::remove(out);
    const std::string line = CodexDesktopLaunchAugmenter::gitCredentialHelperCommand(script.string());
    ASSERT_EQ(line.front(), '!');
    const std::string command = "cd '" + folder.path().string() + "' && " + line.substr(1);
    EXPECT_EQ(std::system(command.c_str()), 0) << name;
    EXPECT_EQ(test::readFile(out), "git-credential") << name;
    EXPECT_FALSE(std::filesystem::exists(folder / "pwned")) << name;
  }
}

}  // namespace
}  // namespace hx
