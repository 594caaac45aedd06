#include "host/codex/server/codex_app_server_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "host/codex/rpc/studio_errors.h"
#include "host/codex/server/codex_feature_probe.h"
#include "host/codex/shared/codex_real_cli_resolver.h"
#include "host/codex/shared/codex_shared_server_paths.h"

namespace hx::CodexAppServerProcess {

namespace {

constexpr const char* kToolFolders = "/opt/homebrew/bin:/usr/local/bin";

}  // namespace

bool isAccessibleFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(path.c_str(), R_OK | X_OK) == 0;
}

std::vector<std::string> helperArguments(const std::string& cliPath, const std::set<std::string>& features,
                                         bool openAIProvider) {
  std::vector<std::string> arguments{"--im-exec", cliPath};
  if (openAIProvider) arguments.insert(arguments.end(), {"-c", "model_provider=\"openai\""});
  arguments.emplace_back("app-server");
  for (const char* feature : {"default_mode_request_user_input", "respect_system_proxy"}) {
    if (features.count(feature) != 0) arguments.insert(arguments.end(), {"--enable", feature});
  }
  arguments.insert(arguments.end(), {"--listen", "stdio://"});
  return arguments;
}

std::string childSearchPath(const std::optional<std::string>& inherited, const std::string& cliPath) {
  std::string path;
  if (inherited && !inherited->empty()) {
    path = inherited->find("/opt/homebrew/bin") != std::string::npos ? *inherited
                                                                       : std::string(kToolFolders) + ":" + *inherited;
  } else {
    path = std::string(kToolFolders) + ":/usr/bin:/bin:/usr/sbin:/sbin";
  }
  const auto slash = cliPath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : cliPath.substr(0, slash);
  return folder + ":" + path;
}

Environment childEnvironment(Environment inherited, const std::string& cliPath, bool sideband) {
  const auto path = inherited.find("PATH");
  inherited["PATH"] =
      childSearchPath(path == inherited.end() ? std::nullopt : std::optional(path->second), cliPath);
  if (sideband) inherited["RUST_LOG"] = kSidebandLogFilter;
  return inherited;
}

Task<ChildProcess> start(EventLoop& loop, Options options) {
  if (!CodexRealCLIResolver::defaultIsExecutable(options.cliPath)) {
    throw StudioLaunchError(StudioLaunchError::Kind::missingCLI);
  }
  if (!CodexRealCLIResolver::defaultIsExecutable(options.helperPath)) {
    throw StudioLaunchError(StudioLaunchError::Kind::helper);
  }
  if (options.directory && !isAccessibleFolder(*options.directory)) {
    throw StudioLaunchError(StudioLaunchError::Kind::directory);
  }
  const auto features = co_await CodexFeatureProbe::probeFeatures(loop, options.cliPath, options.helperPath);

  ChildProcessOptions child;
  child.program = options.helperPath;
  child.arguments = helperArguments(options.cliPath, features, options.openAIProvider);
  child.environment = childEnvironment(currentEnvironment(), options.cliPath, options.sideband);
  child.workingDirectory =
      options.directory ? *options.directory : CodexSharedServerPaths::userHomeFolder().string();
  child.input = ChildProcessOptions::Stream::pipe;
  child.output = ChildProcessOptions::Stream::pipe;
  child.error = options.sideband ? ChildProcessOptions::Stream::pipe : ChildProcessOptions::Stream::null;
  child.grouping = ChildProcessOptions::Grouping::processGroup;
  ChildProcess process;
  try {
    process = ChildProcess::start(loop, std::move(child));
  } catch (const ChildProcessError&) {
    throw StudioLaunchError(StudioLaunchError::Kind::launch);
  }
  co_return process;
}

}  // namespace hx::CodexAppServerProcess
