#include "host/codex/shared/codex_cli_invocation_classifier.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace hx {
namespace {

struct Case {
  std::vector<std::string> arguments;
  std::optional<std::size_t> appServerIndex;  // nothing: pass-through
};

TEST(CLIInvocationClassifierTest, Table) {
  const std::optional<std::size_t> pass;
  const Case cases[] = {
      {{}, pass},
      {{"app-server"}, 0},
      {{"--enable", "feature_x", "app-server", "--listen", "stdio://"}, 2},
      {{"-c", "app-server", "app-server"}, 2},
      {{"app-server", "--listen", "unix:///tmp/s.sock"}, pass},
      {{"app-server", "--listen", "ws://127.0.0.1:4000"}, pass},
      {{"app-server", "--listen=unix://"}, pass},
      {{"app-server", "--listen=stdio://"}, 0},
      {{"app-server", "--listen"}, pass},
      {{"app-server", "generate-ts"}, pass},
      {{"app-server", "daemon"}, pass},
      {{"app-server", "proxy"}, pass},
      {{"app-server", "generate-json-schema"}, pass},
      {{"app-server", "help"}, pass},
      {{"app-server", "something"}, 0},
      {{"exec", "app-server"}, pass},
      {{"app-server", "--mcp-launch-cwd", "node_repl", "help", "/home", "--listen", "stdio://"}, 0},
      {{"app-server", "--plugin-mcp-launch-cwd", "a", "daemon", "/x"}, 0},
      {{"--help", "app-server"}, pass},
      {{"app-server", "-V"}, pass},
      {{"app-server", "--print-startup-config"}, pass},
      {{"--", "app-server"}, pass},
      {{"app-server", "--"}, 0},
      {{"--model=o3", "app-server"}, 1},
      {{"app-server", "-c", "daemon"}, 0},
      {{"app-server", "--ws-auth", "help"}, 0},
      {{"-c"}, pass},
      {{"--status"}, pass},
  };
  for (const auto& c : cases) {
    const auto kind = CodexCLIInvocationClassifier::classify(c.arguments);
    std::string line;
    for (const auto& a : c.arguments) line += a + " ";
    EXPECT_EQ(kind.appServerIndex, c.appServerIndex) << line;
  }
}

}  // namespace
}  // namespace hx
