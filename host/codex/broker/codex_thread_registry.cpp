#include "host/codex/broker/codex_thread_registry.h"

#include "core/codec/unicode_text.h"

namespace hx {

void CodexThreadRegistry::clear() {
  for (auto& [id, state] : threads_) {
    if (state.watcher) state.watcher->stop();
  }
  threads_.clear();
  sideChats_.clear();
}

CodexThreadState& CodexThreadRegistry::state(const std::string& threadID, const std::optional<std::string>& cwd) {
  auto [state, made] = threads_.tryEmplace(threadID, threadID, cwd);
  if (!made && !state.cwd && cwd) {
    state.cwd = cwd;
    state.settings.cwd = cwd;
  }
  return state;
}

std::set<std::string> CodexThreadRegistry::runningThreadIDs() const {
  std::set<std::string> running;
  for (const auto& [id, state] : threads_) {
    if (state.activeTurnID && !state.activeTurnID->empty()) running.insert(id);
  }
  return running;
}

std::optional<ChatThreadLiveSettings> CodexThreadRegistry::liveSettings(const std::string& threadID) const {
  const CodexThreadState* state = threads_.find(threadID);
  if (state == nullptr) return std::nullopt;
  return state->settings;
}

std::vector<ChatQueuedSubmissionItem> CodexThreadRegistry::visibleQueue(const std::string& threadID) const {
  const CodexThreadState* state = threads_.find(threadID);
  if (state == nullptr) return {};
  if (state->bridgedClientMessageIDs.empty()) return state->queue;
  std::vector<ChatQueuedSubmissionItem> visible;
  for (const ChatQueuedSubmissionItem& item : state->queue) {
    const std::string id = Unicode::lowercased(item.clientMessageID);
    if (!id.empty() && state->bridgedClientMessageIDs.contains(id)) continue;
    visible.push_back(item);
  }
  return visible;
}

std::optional<CodexThreadRegistry::ActiveTurnSnapshot> CodexThreadRegistry::activeTurnSnapshot(
    const std::string& threadID) const {
  const CodexThreadState* state = threads_.find(threadID);
  if (state == nullptr || !state->activeTurnID || state->activeTurnID->empty()) return std::nullopt;
  ActiveTurnSnapshot snapshot{.turnID = *state->activeTurnID, .traces = {}, .assistantMessages = {}};
  if (const auto it = state->archivedTraces.find(snapshot.turnID); it != state->archivedTraces.end()) {
    snapshot.traces = it->second;
  }
  if (const auto it = state->traces.find(snapshot.turnID); it != state->traces.end()) {
    snapshot.traces.push_back(it->second);
  }
  if (const auto it = state->streamingAssistants.find(snapshot.turnID); it != state->streamingAssistants.end()) {
    snapshot.assistantMessages = it->second;
  }
  return snapshot;
}

}  // namespace hx
