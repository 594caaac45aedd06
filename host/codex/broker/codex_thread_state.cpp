#include "host/codex/broker/codex_thread_state.h"

namespace hx {

CodexThreadState::CodexThreadState(const std::string& threadID, std::optional<std::string> givenCwd)
    : cwd(std::move(givenCwd)) {
  settings.threadID = threadID;
  settings.cwd = cwd;
  settings.isWorktree = false;
  settings.ownerKind = ownerKind;
}

}  // namespace hx
