#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

#include "core/base/standard_options.h"
#include "core/codec/json_codec.h"
#include "host/codex/shared/codex_cli_invocation_classifier.h"
#include "host/codex/shared/codex_real_cli_resolver.h"
#include "host/codex/shared/codex_unix_websocket_client.h"
#include "tools/codexshim/shim.h"

namespace hx::shim {

namespace {

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void printStatusLine(const std::string& ownPath, const CodexEnvironment& environment) {
  const std::string socket = CodexSharedServerPaths::socketURL(environment).string();
  Json status = Json::object();
  status["alive"] = CodexUnixWebSocketClient::probe(socket, CodexUnixWebSocketClient::defaultProbeTimeout);
  status["socketPath"] = socket;
  status["shimPath"] = ownPath;
  status["shimVersion"] = CodexSharedServerMetadata::currentShimVersion;
  if (const auto metadata = CodexSharedServerPaths::readMetadata(environment)) status["metadata"] = metadata->toJson();
  try {
    writeAllToStandardOutput(dumpJson(status) + "\n");
  } catch (const std::exception&) {
    // A path that is not valid UTF-8 cannot be reported; nothing is written.
  }
}

constexpr const char* kHelp =
    "Usage: HalvixCodexShim [ARGUMENTS FOR codex...]\n"
    "       HalvixCodexShim --halvix-status | --halvix-ensure-daemon\n"
    "       HalvixCodexShim --help | --version\n"
    "\n"
    "The program Halvix Host puts in front of the Codex command-line tool: it joins\n"
    "a Codex app-server run over standard input and output to the one shared\n"
    "app-server, starting it when needed, and hands every other run to the real\n"
    "codex. Under any other name (the copy the host installs) --help and --version\n"
    "go to the real codex too.\n"
    "  --halvix-status          print the shared server's state as a JSON line\n"
    "  --halvix-ensure-daemon   start the shared server when it is not running\n";

// Run by its own name, it answers --help and --version itself; by the name
// the Codex tools call it by, they are the real tool's.
bool runByOwnName(const char* argv0) {
  const std::string_view name = argv0 != nullptr ? argv0 : "";
  const auto slash = name.rfind('/');
  return name.substr(slash == std::string_view::npos ? 0 : slash + 1) == "HalvixCodexShim";
}

bool isFlag(const std::vector<std::string>& arguments, const char* longForm, const char* shortForm) {
  return !arguments.empty() && (arguments[0] == longForm || arguments[0] == shortForm);
}

}  // namespace

void execRealCLI(const std::string& realCLIPath, const std::vector<std::string>& arguments,
                 CodexEnvironment environment) {
  std::vector<std::string> argv{realCLIPath};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  environment["CODEX_APP_RUNTIME_CLI_PATH"] = realCLIPath;
  std::vector<std::string> envp;
  for (const auto& [key, value] : environment) envp.push_back(key + "=" + value);
  auto argvPointers = cStrings(argv);
  auto envPointers = cStrings(envp);
  // The real tool gets the default disposition back.
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(realCLIPath.c_str(), argvPointers.data(), envPointers.data());
  const int error = errno;
  shimLog("execve failed (" + realCLIPath + "): errno " + std::to_string(error));
  ::_exit(127);
}

int shimMain(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string ownPath = currentExecutablePath(argc > 0 ? argv[0] : nullptr);
  const CodexEnvironment environment = codexProcessEnvironment();
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);

  if (argc > 0 && runByOwnName(argv[0])) {
    if (const auto answer = StandardOptions::answer(
            std::span(arguments).first(std::min<std::size_t>(arguments.size(), 1)),
            "HalvixCodexShim", kHelp)) {
      return writeAllToStandardOutput(*answer) ? 0 : 1;
    }
  }

  if (isFlag(arguments, "--halvix-status", "--status")) {
    printStatusLine(ownPath, environment);
    return 0;
  }

  const auto realCLI = CodexRealCLIResolver::resolve(ownPath, environment);
  if (!realCLI) {
    shimLog("The real codex program was not found on this computer");
    return 127;
  }

  if (isFlag(arguments, "--halvix-ensure-daemon", "--ensure-daemon")) {
    try {
      const auto result =
          ensureDaemon(*realCLI, std::vector<std::string>(arguments.begin() + 1, arguments.end()), environment, false);
      writeAllToStandardOutput(dumpJson(result.metadata.toJson()) + "\n");
      return 0;
    } catch (const std::exception& error) {
      shimLog("Couldn't start the shared app-server: " + describe(error));
      return 1;
    }
  }

  if (!CodexCLIInvocationClassifier::classify(arguments).isSharedAppServerStdio()) {
    execRealCLI(*realCLI, arguments, environment);
  }
  EnsureDaemonResult result;
  try {
    result = ensureDaemon(*realCLI, arguments, environment, true);
  } catch (const std::exception& error) {
    shimLog("The shared bridge didn't start; running the real codex directly: " + describe(error));
    execRealCLI(*realCLI, arguments, environment);
  }
  return runStdioBridge(result.metadata.socketPath, *realCLI, arguments, environment,
                        result.needsDeferredDesktopUpgrade);
}

}  // namespace hx::shim
