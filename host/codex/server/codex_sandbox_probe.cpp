#include "host/codex/server/codex_sandbox_probe.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/codec/uuid.h"
#include "platform/runtime/child_output.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/log.h"

namespace hx::CodexSandboxProbe {

namespace {

const Logger kSandboxLog("codex");

std::mutex rememberedLock;
std::map<std::string, bool>& answers() {
  static std::map<std::string, bool> known;
  return known;
}

bool fileExists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// `path` is `folder` or lies below it, by their absolute, normal forms.
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::error_code ec;
  const auto inner = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  const auto outer = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec);
  const auto [end, _] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return end == outer.end();
}

}  // namespace

Task<bool> sandboxHolds(EventLoop& loop, std::string cliPath, std::filesystem::path workspace,
                        std::vector<std::filesystem::path> candidates) {
  if (const std::optional<bool> known = remembered(cliPath)) co_return *known;
  // A write inside the workspace proves nothing either way.
  const auto chosen =
      std::ranges::find_if(candidates, [&](const auto& f) { return !isWithin(f, workspace); });
  if (chosen == candidates.end()) {
    kSandboxLog.warning("Codex's sandbox probe has no folder outside the workspace");
    co_return true;
  }
  const std::filesystem::path outside = *chosen;
  try {
    ensurePrivateFolder(outside);
  } catch (const std::exception& e) {
    kSandboxLog.warning(std::string("Codex's sandbox probe has no folder to write in: ") +
                        e.what());
    co_return true;
  }
  const std::filesystem::path target = outside / ("sandbox-probe-" + Uuid::random().toString());

  ChildProcessOptions options;
  options.program = cliPath;
  // The file's name goes to the shell as an argument, never into its script.
  options.arguments = {"sandbox",
                       "-P",
                       ":workspace",
                       "-C",
                       workspace.string(),
                       "--",
                       "/bin/sh",
                       "-c",
                       "printf probe > \"$1\"",
                       "sh",
                       target.string()};
  options.environment = currentEnvironment();
  options.workingDirectory = workspace.string();
  options.grouping = ChildProcessOptions::Grouping::processGroup;
  ChildOutput run;
  bool ran = false;
  try {
    run = co_await runForOutput(loop, std::move(options), kTimeLimit);
    ran = !run.timedOut;
  } catch (const ChildProcessError&) {
    // Not started: nothing was written.
  }
  const bool wrote = fileExists(target);
  std::error_code ec;
  std::filesystem::remove(target, ec);
  const bool holds = !wrote;
  if (!holds) {
    kSandboxLog.warning("Codex's sandbox let a write outside the workspace through: " + cliPath);
  } else if (!ran) {
    kSandboxLog.warning("Codex's sandbox probe did not finish: " + cliPath);
  }
  if (ran || wrote) {
    std::lock_guard lock(rememberedLock);
    answers()[cliPath] = holds;
  }
  co_return holds;
}

std::optional<bool> remembered(const std::string& cliPath) {
  std::lock_guard lock(rememberedLock);
  const auto it = answers().find(cliPath);
  return it == answers().end() ? std::nullopt : std::optional<bool>(it->second);
}

void forgetRemembered() {
  std::lock_guard lock(rememberedLock);
  answers().clear();
}

}  // namespace hx::CodexSandboxProbe
