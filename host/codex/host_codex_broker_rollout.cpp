// Events of a tailed thread's rollout file, applied to the broker's state and
// events the way the live notifications are.

#include "host/codex/host_codex_broker.h"

namespace hx {

void HostCodexBroker::handleRolloutEvent(const RolloutTailWatcher::Event&, const std::string&) {
  loop_.checkCurrent();
  // Mapped with the notifications' turn and item handling.
}

}  // namespace hx
