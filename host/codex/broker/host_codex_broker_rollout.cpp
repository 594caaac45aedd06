// Events of a tailed thread's rollout file, applied to the broker's state and
// events the way the live notifications are.

#include "host/codex/broker/host_codex_broker.h"

namespace hx {

void HostCodexBroker::handleRolloutEvent(const RolloutTailWatcher::Event& event, const std::string& threadID) {
  loop_.checkCurrent();
  // A followed thread's events come from the app-server itself.
  if (const ThreadState* state = threads_.find(threadID); state != nullptr && state->subscribed) return;

  if (const auto* started = std::get_if<RolloutTailWatcher::TaskStarted>(&event)) {
    beginTurn(threadID, started->turnID, std::nullopt);
  } else if (const auto* item = std::get_if<RolloutTailWatcher::ItemStarted>(&event)) {
    items_.handleItemStarted(threadID, item->turnID, item->item.value, item->startedAtMs.value_or(nowMs()));
  } else if (const auto* done = std::get_if<RolloutTailWatcher::ItemCompleted>(&event)) {
    items_.handleItemCompleted(threadID, done->turnID, done->item.value, done->startedAtMs,
                               done->completedAtMs.value_or(nowMs()));
  } else if (const auto* complete = std::get_if<RolloutTailWatcher::TaskComplete>(&event)) {
    ThreadState& state = threadState(threadID);
    std::optional<ChatTurnTrace> trace =
        CodexItemStream::finalizeTurnTraces(state, complete->turnID, complete->status, nowMs());
    state.activeTurnID.reset();
    state.settings.activeTurnID.reset();
    state.streamingAssistants.erase(complete->turnID);
    ChatThreadLiveSettings settings = state.settings;
    if (trace) emit(TraceUpdated{threadID, std::move(*trace)});
    emit(TurnCompleted{.threadID = threadID, .turnID = complete->turnID, .status = complete->status,
                       .settings = std::move(settings)});
    // The other writer may leave a queued submission behind.
    queue_->scheduleWriterTurnTakeover(threadID);
  } else if (const auto* applied = std::get_if<RolloutTailWatcher::SettingsApplied>(&event)) {
    ThreadState& state = threadState(threadID);
    state.settings = CodexAnswerReaders::parseLiveSettings(applied->settings.value, state.settings, state.cwd, state.ownerKind);
    emit(SettingsUpdated{threadID, state.settings});
  }
}

}  // namespace hx
