// Notifications about whole threads (created, removed, renamed, their
// history, run status and subscription on the server) and about a thread's
// live settings, goal, context usage and queue.

#include <memory>
#include <utility>
#include <vector>

#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"
#include "host/codex/broker/host_codex_broker_notifications.h"
#include "host/codex/rpc/codex_value_readers.h"

namespace hx {
namespace {

using Mapping = HostCodexBroker::NotificationMapping;

// Titles are cut to this many user-perceived characters.
constexpr std::size_t titleCharacters = 60;

const std::string* threadString(const Json& object, std::string_view key) {
  return LenientReader(object).string({key});
}

}  // namespace

std::string Mapping::normalizedTitle(std::string_view name) {
  std::string joined;
  for (const std::string_view word : Unicode::splitAtWhitespace(name)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (joined.empty()) return joined;
  return Unicode::prefixOfGraphemes(joined, titleCharacters);
}

void Mapping::threadStarted(HostCodexBroker& broker, const Notification& n) {
  const Json* thread = LenientReader(n.params).object({"thread"});
  std::string threadID = n.threadID;
  if (thread != nullptr) {
    if (const std::string* id = threadString(*thread, "id")) threadID = *id;
  }
  if (threadID.empty() || broker.threads_.isSideChat(threadID)) return;
  std::optional<std::string> cwd;
  std::optional<std::string> title;
  if (thread != nullptr) {
    const LenientReader fields(*thread);
    // Sub-threads (attached to another thread) and one-shot exec runs are
    // not chats of their own.
    const std::string* parent = fields.string({"attachedThreadParentId", "attached_thread_parent_id"});
    if (parent != nullptr && !parent->empty()) return;
    if (const std::string* source = fields.string({"source"}); source != nullptr && Unicode::lowercased(*source) == "exec") {
      return;
    }
    if (const std::string* folder = fields.string({"cwd"})) cwd = *folder;
    if (const std::string* name = fields.string({"name", "title"})) {
      std::string normalized = normalizedTitle(*name);
      if (!normalized.empty()) title = std::move(normalized);
    }
  }
  broker.emit(ThreadStarted{.threadID = threadID, .cwd = std::move(cwd), .title = std::move(title)});
}

void Mapping::threadRemoved(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty() || broker.threads_.isSideChat(n.threadID)) return;
  broker.subscriptions_->stopRolloutWatcher(n.threadID);
  broker.queue_->forget(n.threadID);
  broker.threads_.erase(n.threadID);
  broker.retention_.forget(n.threadID);
  broker.retention_.detachExternal(n.threadID);
  broker.closePendingApprovals(n.threadID, std::nullopt, std::nullopt);
  broker.emit(ThreadRemoved{n.threadID});
}

void Mapping::threadRenamed(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty() || broker.threads_.isSideChat(n.threadID)) return;
  const std::string* name = LenientReader(n.params).string({"threadName", "name"});
  std::string title = name != nullptr ? normalizedTitle(*name) : std::string();
  if (title.empty()) return;
  broker.emit(ThreadRenamed{.threadID = n.threadID, .title = std::move(title)});
}

void Mapping::catalogChanged(HostCodexBroker& broker, const Notification&) { broker.emit(CatalogChanged{}); }

void Mapping::historyChanged(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty() || broker.threads_.isSideChat(n.threadID)) return;
  broker.emit(ThreadHistoryChanged{n.threadID});
  if (n.method == "thread/compacted") broker.emit(Notice{.threadID = n.threadID, .text = "Context compacted."});
}

void Mapping::statusChanged(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty() || broker.threads_.isSideChat(n.threadID)) return;
  std::string type;
  std::vector<std::string> activeFlags;
  if (const Json* status = LenientReader(n.params).object({"status"})) {
    if (const std::string* given = threadString(*status, "type")) type = Unicode::lowercased(*given);
    if (const auto flags = status->find("activeFlags"); flags != status->end() && isArrayOfStrings(*flags)) {
      activeFlags = flags->get<std::vector<std::string>>();
    }
  } else if (const std::string* given = threadString(n.params, "status")) {
    type = Unicode::lowercased(*given);
  }
  if (type.empty()) return;
  const bool isRunning = type == "active" || type == "inprogress" || type == "running";

  const ThreadState* known = broker.threads_.find(n.threadID);
  const bool isFollowed = known != nullptr && known->subscribed;
  if ((isRunning || !activeFlags.empty()) && broker.connection() && broker.connection()->isShared() && !isFollowed) {
    // Another client runs it on the shared server: the broker follows it
    // too, so its stream reaches the chat.
    std::weak_ptr<HostCodexBroker> weak = broker.weak_from_this();
    spawn(broker.loop_, "codex subscribe running thread", [weak, threadID = n.threadID]() -> Task<void> {
      std::optional<Task<void>> subscribing;
      {
        const auto self = weak.lock();
        if (!self) co_return;
        subscribing.emplace(
            self->subscriptions_->subscribeExternalThreadIfShared(threadID, std::nullopt));
      }
      co_await std::move(*subscribing);
    });
  } else if (type == "notloaded" && !broker.retention_.isRetained(n.threadID)) {
    broker.retention_.detachExternal(n.threadID);
    if (ThreadState* state = broker.threads_.find(n.threadID)) state->subscribed = false;
  }
  broker.emit(ThreadStatusChanged{.threadID = n.threadID, .isRunning = isRunning, .activeFlags = std::move(activeFlags)});
}

void Mapping::threadClosed(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty() || broker.retention_.isRetained(n.threadID)) return;
  broker.retention_.detachExternal(n.threadID);
  if (ThreadState* state = broker.threads_.find(n.threadID)) state->subscribed = false;
}

void Mapping::settingsUpdated(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty()) return;
  const Json* settings = LenientReader(n.params).object({"threadSettings"});
  if (settings == nullptr) return;
  ThreadState& state = broker.threadState(n.threadID);
  state.settings = CodexAnswerReaders::parseLiveSettings(*settings, std::move(state.settings), state.cwd, state.ownerKind);
  broker.emit(SettingsUpdated{n.threadID, state.settings});
}

void Mapping::goalUpdated(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty()) return;
  const Json* goal = LenientReader(n.params).object({"goal"});
  if (goal == nullptr) return;
  ThreadState& state = broker.threadState(n.threadID);
  const std::string* objective = threadString(*goal, "objective");
  const std::string* status = threadString(*goal, "status");
  state.settings.goalText = objective != nullptr ? std::optional(*objective) : std::nullopt;
  state.settings.goalStatus = status != nullptr ? std::optional(*status) : std::nullopt;
  broker.emit(SettingsUpdated{n.threadID, state.settings});
}

void Mapping::goalCleared(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty()) return;
  ThreadState& state = broker.threadState(n.threadID);
  state.settings.goalText.reset();
  state.settings.goalStatus.reset();
  broker.emit(SettingsUpdated{n.threadID, state.settings});
}

void Mapping::tokenUsageUpdated(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty() || broker.threads_.isSideChat(n.threadID)) return;
  const Json* usage = LenientReader(n.params).object({"tokenUsage"});
  if (usage == nullptr) return;
  const Json* counts = LenientReader(*usage).object({"last", "total"});
  const auto number = [](const Json* holder, std::string_view key) -> std::optional<std::int64_t> {
    if (holder == nullptr) return std::nullopt;
    const auto found = holder->find(key);
    return found != holder->end() ? anyInt64Value(&*found) : std::nullopt;
  };
  const std::optional<std::int64_t> total = number(counts, "totalTokens");
  const std::optional<std::int64_t> window = number(usage, "modelContextWindow");
  if (!total && !window) return;
  ThreadState& state = broker.threadState(n.threadID);
  if (total) state.settings.contextTokensUsed = total;
  if (window) state.settings.modelContextWindow = window;
  broker.emit(SettingsUpdated{n.threadID, state.settings});
}

void Mapping::modelRerouted(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty()) return;
  const std::string* model = threadString(n.params, "toModel");
  if (model == nullptr || model->empty()) return;
  ThreadState& state = broker.threadState(n.threadID);
  state.settings.model = *model;
  broker.emit(SettingsUpdated{n.threadID, state.settings});
  broker.emit(Notice{.threadID = n.threadID, .text = "Model rerouted to " + *model + "."});
}

void Mapping::queueChanged(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty()) return;
  // The queue is read afresh once the mapping has returned.
  broker.queue_->scheduleRefresh(n.threadID);
}

}  // namespace hx
