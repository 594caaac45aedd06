#pragma once

// Tells, from the argument list alone, whether a Codex command line is an
// app-server over standard input and output (to be bridged to the shared
// server) or anything else (to be handed to the real tool). Errs towards
// handing over: help, version, other subcommands, app-server utilities, a
// listen address other than stdio:// and the startup-config dump all pass.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace hx {

struct CodexCLIInvocationKind {
  // Set for an app-server over stdio: the position of "app-server".
  std::optional<std::size_t> appServerIndex;

  static CodexCLIInvocationKind passthrough() { return {}; }
  static CodexCLIInvocationKind sharedAppServerStdio(std::size_t index) { return {index}; }
  bool isSharedAppServerStdio() const { return appServerIndex.has_value(); }

  friend bool operator==(const CodexCLIInvocationKind&, const CodexCLIInvocationKind&) = default;
};

namespace CodexCLIInvocationClassifier {
CodexCLIInvocationKind classify(const std::vector<std::string>& arguments);
}

}  // namespace hx
