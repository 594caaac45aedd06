// Turn starts, whichever way the broker learns of them: the "turn/start"
// answer, the "turn/started" notification, or a rollout file's task start.

#include "host/codex/broker/host_codex_broker.h"

namespace hx {

void HostCodexBroker::beginTurn(const std::string& threadID, const std::string& turnID,
                                const std::optional<Uuid>& clientMessageID) {
  loop_.checkCurrent();
  ThreadState& state = threadState(threadID);
  queue_->cancelFallbackStart(threadID);
  state.activeTurnID = turnID;
  state.settings.activeTurnID = turnID;
  // The notification and the answer may both report the turn: the first
  // report's numbering and start time stay.
  state.turnNextSequence.try_emplace(turnID, 1);
  state.turnSegmentIndex.try_emplace(turnID, 0);
  if (!state.turnStartedAtMs.contains(turnID)) state.turnStartedAtMs.emplace(turnID, nowMs());
  emit(TurnStarted{threadID, turnID, clientMessageID, state.settings});
}

}  // namespace hx
