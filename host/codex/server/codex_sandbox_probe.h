#pragma once

// Whether the Codex command-line tool's own sandbox holds on this computer.
// Work a voice call hands to Codex runs without approvals inside the
// "workspace-write" sandbox; that is only safe where the sandbox really
// keeps writes inside the workspace, which it cannot without Landlock and
// seccomp (an old kernel, or a container that switches them off). So the
// tool's sandbox command is asked to write a file outside the workspace.

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"

namespace hx::CodexSandboxProbe {

// A probe still running after this long is stopped.
inline constexpr Seconds kTimeLimit{20};

// Runs `cliPath sandbox -P :workspace -C workspace -- /bin/sh -c …`, whose
// shell writes a new file in the first of `outside` that does not lie in the
// workspace (folders that are not temporary ones, which the sandbox leaves
// writable as it does the workspace; made private when missing). False only
// when that file appeared; a tool that cannot be run or refuses wrote
// nothing and counts as holding, and so does a workspace that holds every
// folder given. The file is removed again. An answer of a run that ended by
// itself is remembered per tool path for the life of the process.
Task<bool> sandboxHolds(EventLoop& loop, std::string cliPath, std::filesystem::path workspace,
                        std::vector<std::filesystem::path> outside);

// What was remembered for the tool, if anything.
std::optional<bool> remembered(const std::string& cliPath);

// For tests: forgets what was remembered.
void forgetRemembered();

}  // namespace hx::CodexSandboxProbe
