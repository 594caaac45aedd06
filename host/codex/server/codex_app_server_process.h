#pragma once

// Starting a private Codex app-server: the checks before the start, the
// helper's command line, the child's environment and streams. Both the
// broker's stdio connection and the per-job client start theirs here.
//
// The child is the terminal helper with "--im-exec": it makes itself the
// leader of a new process group and becomes the Codex program, so stopping
// the group reaches every tool the server started.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/child_process.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"

namespace hx::CodexAppServerProcess {

// The server's log filter that makes it report its realtime sideband on
// standard error.
inline constexpr const char* kSidebandLogFilter =
    "codex_api::endpoint::realtime_websocket::methods=info,codex_core::realtime_conversation=info";

struct Options {
  std::string cliPath;
  std::string helperPath;
  // The server's current folder; checked before the start. The user's home
  // folder when absent.
  std::optional<std::string> directory;
  // Adds -c model_provider="openai".
  bool openAIProvider = false;
  // Standard error on a pipe (else the null device) and RUST_LOG set so the
  // server reports its realtime sideband there.
  bool sideband = false;
};

// The helper's arguments: "--im-exec", the CLI, ["-c", model_provider="openai"],
// "app-server", an "--enable" pair for each of the two features the CLI
// lists, "--listen", "stdio://".
std::vector<std::string> helperArguments(const std::string& cliPath, const std::set<std::string>& features,
                                         bool openAIProvider = false);
// The child's PATH: the inherited one (with the usual tool folders put in
// front unless it names them already), after the CLI's own folder.
std::string childSearchPath(const std::optional<std::string>& inherited, const std::string& cliPath);
// The child's environment: `inherited` with PATH as above and, for the
// sideband, RUST_LOG.
Environment childEnvironment(Environment inherited, const std::string& cliPath, bool sideband);

// The folder exists, is a folder, and the user may read and search it.
bool isAccessibleFolder(const std::string& path);

// Checks, in this order, that the CLI and the helper are executable files
// and that the folder (when given) is a folder the user may read and
// search, asks the CLI for its features, and starts the server with its
// input and output on pipes. Throws StudioLaunchError (missingCLI, helper,
// directory, launch).
Task<ChildProcess> start(EventLoop& loop, Options options);

}  // namespace hx::CodexAppServerProcess
