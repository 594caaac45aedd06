#pragma once

// The pieces of halvix-codex-shim, the program installed in front of the
// Codex command-line tool: it bridges an app-server over stdio to the one
// shared app-server, starts that server when needed, and hands every other
// invocation to the real tool.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "host/codex/shared/codex_shared_server_metadata.h"
#include "host/codex/shared/codex_shared_server_paths.h"

namespace hx::shim {

// A failure of the shim itself; what() is the text it reports.
class ShimError : public Error {
 public:
  ShimError(int code, std::string description) : Error(std::move(description)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The text an error is reported with: the shim's and the WebSocket client's
// own texts as they are, the system's text for an error number.
std::string describe(const std::exception& error);

// "[halvix-codex-shim] " + text + "\n" on standard error, the shim's only
// diagnostic channel.
void shimLog(std::string_view text);
// Every byte to descriptor 1; false when a write fails.
bool writeAllToStandardOutput(std::string_view bytes);

// This program's own path: /proc/self/exe, else argv[0], else where the host
// installs it.
std::string currentExecutablePath(const char* argv0);

// Replaces this process with the real tool; never returns (127 when the exec
// fails).
[[noreturn]] void execRealCLI(const std::string& realCLIPath, const std::vector<std::string>& arguments,
                              CodexEnvironment environment);

struct EnsureDaemonResult {
  CodexSharedServerMetadata metadata;
  // A busy server without this invocation's tools pipe stays in use for now
  // and must be replaced once it is idle.
  bool needsDeferredDesktopUpgrade = false;
};

// Makes sure exactly one shared app-server runs behind the shared socket,
// starting it when needed, and gives its record. Serialised between shims by
// a lock on the shared lock file. Throws on failure.
EnsureDaemonResult ensureDaemon(const std::string& realCLIPath, const std::vector<std::string>& arguments,
                                const CodexEnvironment& environment, bool forDesktopApp);

// Whether any thread loaded in the server behind `socketPath` is running a
// turn; true also when its answers cannot be read. A failure to connect at
// all counts as idle unless `unreachableIsBusy`.
bool isServerBusy(const std::string& socketPath, bool unreachableIsBusy);

// Copies lines between this process's stdio and the shared server; the exit
// status (1 when the socket cannot be connected).
int runStdioBridge(const std::string& socketPath, const std::string& realCLIPath,
                   const std::vector<std::string>& incomingArguments, const CodexEnvironment& incomingEnvironment,
                   bool needsDeferredDesktopUpgrade);

int shimMain(int argc, char** argv);

}  // namespace hx::shim
