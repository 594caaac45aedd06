#include "host/codex/codex_feature_probe.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/runtime/child_process.h"
#include "platform/runtime/fd_io.h"
#include "platform/runtime/unique_fd.h"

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

// Collects a child's output on the loop until end of file.
struct OutputReader {
  UniqueFd fd;
  std::string text;
  FdWatch watch;

  void onReadable() {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      watch.cancel();
      return;
    }
  }
};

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
  options.output = ChildProcessOptions::Stream::pipe;
  options.grouping = ChildProcessOptions::Grouping::processGroup;
  ChildProcess child;
  try {
    child = ChildProcess::start(loop, std::move(options));
  } catch (const ChildProcessError&) {
    co_return std::set<std::string>{};
  }
  auto reader = std::make_shared<OutputReader>();
  reader->fd = child.takeOutput();
  setNonBlocking(reader->fd.get());
  reader->watch = loop.watch(reader->fd.get(), FdEvents::readable, [reader](FdEvents) { reader->onReadable(); });
  Timer limit = loop.runAfter(kTimeLimit, [&child] { child.stop(); });
  const ExitStatus status = co_await child.wait();
  limit.cancel();
  // Output a grandchild still holds open is not waited for.
  reader->watch.cancel();
  if (!status.succeeded()) co_return std::set<std::string>{};
  reader->onReadable();
  auto features = parseFeatureList(reader->text);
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
