#include "host/codex/codex_feature_probe.h"

#include <map>
#include <mutex>
#include <sstream>

#include "platform/runtime/child_output.h"

namespace hx::CodexFeatureProbe {

namespace {

std::mutex rememberedLock;
std::map<std::string, std::set<std::string>>& remembered() {
  static std::map<std::string, std::set<std::string>> features;
  return features;
}

std::set<std::string> parseFeatureList(const std::string& output) {
  std::set<std::string> features;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    if (words >> first) features.insert(first);
  }
  return features;
}

}  // namespace

Task<std::set<std::string>> probeFeatures(EventLoop& loop, std::string cliPath, std::string helperPath) {
  {
    std::lock_guard lock(rememberedLock);
    if (const auto it = remembered().find(cliPath); it != remembered().end()) co_return it->second;
  }
  ChildProcessOptions options;
  options.program = helperPath;
  options.arguments = {"--im-exec", cliPath, "features", "list"};
  options.environment = currentEnvironment();
  options.grouping = ChildProcessOptions::Grouping::processGroup;
  ChildOutput run;
  try {
    run = co_await runForOutput(loop, std::move(options), kTimeLimit);
  } catch (const ChildProcessError&) {
    co_return std::set<std::string>{};
  }
  if (!run.status.succeeded()) co_return std::set<std::string>{};
  auto features = parseFeatureList(run.output);
  if (!features.empty()) {
    std::lock_guard lock(rememberedLock);
    remembered()[cliPath] = features;
  }
  co_return features;
}

void forgetRemembered() {
  std::lock_guard lock(rememberedLock);
  remembered().clear();
}

}  // namespace hx::CodexFeatureProbe
