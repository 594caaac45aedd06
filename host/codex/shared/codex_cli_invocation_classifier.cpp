#include "host/codex/shared/codex_cli_invocation_classifier.h"

#include <set>
#include <string_view>

namespace hx::CodexCLIInvocationClassifier {

namespace {

// Options before the subcommand that take one value.
const std::set<std::string_view> kGlobalValueOptions = {
    "-c", "--config", "--enable", "--disable", "-C", "--cd", "-m", "--model", "-p", "--profile",
    "-s", "--sandbox", "-a", "--ask-for-approval", "--add-dir", "--image", "-i", "--oss",
};

// app-server options that take one value.
const std::set<std::string_view> kAppServerValueOptions = {
    "-c",
    "--config",
    "--enable",
    "--disable",
    "--startup-client-info",
    "--cloud-skills-snapshot",
    "--code-mode-host",
    "--ws-auth",
    "--ws-token-file",
    "--ws-token-sha256",
    "--ws-shared-secret-file",
    "--ws-issuer",
    "--ws-audience",
    "--ws-max-clock-skew-seconds",
};

// app-server subcommands that are not a stdio server.
const std::set<std::string_view> kNonSessionSubcommands = {"daemon", "proxy", "generate-ts", "generate-json-schema",
                                                            "help"};

bool isHelpOrVersion(std::string_view argument) {
  return argument == "-h" || argument == "--help" || argument == "-V" || argument == "--version";
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

CodexCLIInvocationKind classify(const std::vector<std::string>& arguments) {
  const std::size_t count = arguments.size();
  std::size_t i = 0;
  std::optional<std::size_t> appServer;
  while (i < count && !appServer) {
    const std::string_view argument = arguments[i];
    if (argument == "--" || isHelpOrVersion(argument)) return CodexCLIInvocationKind::passthrough();
    if (argument == "app-server") {
      appServer = i;
    } else if (kGlobalValueOptions.count(argument) != 0) {
      i += 2;
    } else if (startsWith(argument, "-")) {
      i += 1;
    } else {
      return CodexCLIInvocationKind::passthrough();
    }
  }
  if (!appServer) return CodexCLIInvocationKind::passthrough();

  for (i = *appServer + 1; i < count;) {
    const std::string_view argument = arguments[i];
    if (isHelpOrVersion(argument) || argument == "--print-startup-config") {
      return CodexCLIInvocationKind::passthrough();
    }
    if (argument == "--listen") {
      if (i + 1 < count && arguments[i + 1] == "stdio://") {
        i += 2;
        continue;
      }
      return CodexCLIInvocationKind::passthrough();
    }
    if (startsWith(argument, "--listen=")) {
      if (argument.substr(9) != "stdio://") return CodexCLIInvocationKind::passthrough();
      i += 1;
    } else if (argument == "--plugin-mcp-launch-cwd" || argument == "--mcp-launch-cwd") {
      i += 4;
    } else if (kAppServerValueOptions.count(argument) != 0) {
      i += 2;
    } else if (startsWith(argument, "-")) {
      i += 1;
    } else if (kNonSessionSubcommands.count(argument) != 0) {
      return CodexCLIInvocationKind::passthrough();
    } else {
      i += 1;
    }
  }
  return CodexCLIInvocationKind::sharedAppServerStdio(*appServer);
}

}  // namespace hx::CodexCLIInvocationClassifier
