// Subscribing, unsubscribing and attaching threads on the app-server, and
// tailing the rollout files of threads followed without a subscription.
//
// Every coroutine here may outlive its owner: after each wait it first
// checks that it still exists, then re-reads the state it needs (other
// operations ran meanwhile).

#include "host/codex/broker/codex_thread_subscriptions.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/error_text.h"
#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"
#include "host/codex/broker/codex_answer_readers.h"
#include "host/codex/rpc/codex_request_params.h"
#include "host/codex/rpc/studio_errors.h"
#include "host/codex/state/studio_codex_catalog.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

using Events = CodexBrokerEvents;

const Logger& subscriptionsLog() {
  static const Logger log("codex-broker");
  return log;
}

RPCObject readThreadParams(const std::string& threadID) {
  RPCObject params = CodexRequestParams::thread(threadID);
  params.value["includeTurns"] = false;
  return params;
}

// What a "thread/read" answer says about attaching the thread.
enum class LoadedThreadVerdict { attach, skip };

struct LoadedThreadReading {
  LoadedThreadVerdict verdict = LoadedThreadVerdict::skip;
  std::optional<std::string> cwd;
};

LoadedThreadReading readLoadedThread(const Json& result) {
  LoadedThreadReading reading;
  const Json* thread = LenientReader(result).object({"thread"});
  if (thread == nullptr) return reading;
  const LenientReader fields(*thread);
  // A sub-thread attached to another one follows its parent.
  const std::string* parent = fields.string({"attachedThreadParentId"});
  if (parent == nullptr) parent = fields.string({"attached_thread_parent_id"});
  if (parent != nullptr && !parent->empty()) return reading;
  if (const std::string* source = fields.string({"source"});
      source != nullptr && Unicode::lowercased(*source) == "exec") {
    return reading;
  }
  const Json* status = fields.object({"status"});
  const std::string* type = status != nullptr ? LenientReader(*status).string({"type"}) : nullptr;
  if (type == nullptr || Unicode::lowercased(*type) != "active") return reading;
  reading.verdict = LoadedThreadVerdict::attach;
  if (const std::string* cwd = fields.string({"cwd"})) reading.cwd = *cwd;
  return reading;
}

}  // namespace

std::shared_ptr<CodexThreadSubscriptions> CodexThreadSubscriptions::create(
    EventLoop& loop, CodexThreadRegistry& threads, CodexThreadRetention& retention,
    CodexItemStream& items, Link link) {
  return std::shared_ptr<CodexThreadSubscriptions>(
      new CodexThreadSubscriptions(loop, threads, retention, items, std::move(link)));
}

CodexThreadSubscriptions::CodexThreadSubscriptions(EventLoop& loop, CodexThreadRegistry& threads,
                                                   CodexThreadRetention& retention,
                                                   CodexItemStream& items, Link link)
    : loop_(loop),
      threads_(threads),
      retention_(retention),
      items_(items),
      link_(std::move(link)) {}

Task<void> CodexThreadSubscriptions::subscribeRetainedThreadIfShared(
    std::string threadID, std::optional<std::string> cwd) {
  loop_.checkCurrent();
  const std::weak_ptr<CodexThreadSubscriptions> weak = weak_from_this();
  if (!retention_.isRetained(threadID)) co_return;
  const TransportPtr transport = co_await link_.sharedConnection();
  if (transport == nullptr || weak.expired()) co_return;
  if (const CodexThreadState* known = threads_.find(threadID);
      known != nullptr && known->subscribed) {
    stopRolloutWatcher(threadID);
    co_return;
  }

  RPCObject result;
  std::exception_ptr failure;
  try {
    result =
        co_await transport->call("thread/resume", CodexRequestParams::resumeWithoutTurns(threadID));
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (weak.expired()) co_return;

  if (failure) {
    bool activeWriter = false;
    try {
      std::rethrow_exception(failure);
    } catch (const StudioCLIError& error) {
      activeWriter = StudioErrors::isActiveWriterError(error.code(), error.message());
    } catch (...) {
    }
    if (!activeWriter) {
      subscriptionsLog().debug("subscribeRetainedThreadIfShared failed for " + threadID + ": " +
                               errorText(failure, "unknown error"));
      co_return;
    }
    // Another process (the desktop app) writes the thread: follow its file.
    CodexThreadState& state = threads_.state(threadID, cwd);
    state.subscribed = false;
    state.ownerKind = "desktop";
    state.settings.ownerKind = "desktop";
    startRolloutWatcher(threadID);
    co_return;
  }

  {
    CodexThreadState& state = threads_.state(threadID, cwd);
    state.subscribed = true;
    state.ownerKind = "ours";
    stopRolloutWatcher(threadID);
    state.settings = CodexAnswerReaders::parseLiveSettings(
        result.value, state.settings, cwd ? cwd : state.cwd, std::string("ours"));
  }
  const std::optional<std::string> runningTurn =
      co_await CodexAnswerReaders::fetchRunningTurnID(threadID, transport);
  // Archived meanwhile: the thread stays forgotten.
  if (weak.expired() || !threads_.contains(threadID)) co_return;
  CodexThreadState& state = threads_.state(threadID);
  if (runningTurn) {
    state.activeTurnID = runningTurn;
    state.settings.activeTurnID = runningTurn;
  }
  link_.emit(Events::SettingsUpdated{.threadID = threadID, .settings = state.settings});
}

Task<void> CodexThreadSubscriptions::subscribeExternalThreadIfShared(
    std::string threadID, std::optional<std::string> cwd) {
  loop_.checkCurrent();
  const std::weak_ptr<CodexThreadSubscriptions> weak = weak_from_this();
  if (threadID.empty() || threads_.isSideChat(threadID)) co_return;
  const TransportPtr transport = co_await link_.sharedConnection();
  if (transport == nullptr || weak.expired()) co_return;
  if (const CodexThreadState* known = threads_.find(threadID);
      known != nullptr && known->subscribed) {
    retention_.attachExternal(threadID);
    co_return;
  }

  RPCObject result;
  try {
    result =
        co_await transport->call("thread/resume", CodexRequestParams::resumeWithoutTurns(threadID));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    if (!weak.expired()) {
      subscriptionsLog().debug("subscribeExternalThreadIfShared failed for " + threadID + ": " +
                               error.what());
    }
    co_return;
  }
  if (weak.expired()) co_return;

  {
    retention_.attachExternal(threadID);
    CodexThreadState& state = threads_.state(threadID, cwd);
    state.subscribed = true;
    // A thread a room shows is driven from here, whoever started it.
    const std::string owner = retention_.isRetained(threadID) ? "ours" : "desktop";
    state.ownerKind = owner;
    stopRolloutWatcher(threadID);
    state.settings = CodexAnswerReaders::parseLiveSettings(result.value, state.settings,
                                                           cwd ? cwd : state.cwd, owner);
  }
  const std::optional<std::string> runningTurn =
      co_await CodexAnswerReaders::fetchRunningTurnID(threadID, transport);
  if (weak.expired() || !threads_.contains(threadID)) co_return;
  CodexThreadState& state = threads_.state(threadID);
  if (runningTurn) {
    state.activeTurnID = runningTurn;
    state.settings.activeTurnID = runningTurn;
  }
  link_.emit(Events::SettingsUpdated{.threadID = threadID, .settings = state.settings});
}

Task<void> CodexThreadSubscriptions::followOpenedThread(std::string threadID, std::string folder,
                                                        TransportPtr transport) {
  loop_.checkCurrent();
  // Not followed live: whoever holds the writer lock writes the thread, and
  // its rollout file is tailed.
  const auto followFile = [this, &threadID](const std::string& owner) {
    CodexThreadState& state = threads_.state(threadID);
    state.ownerKind = owner;
    state.settings.ownerKind = owner;
    startRolloutWatcher(threadID);
  };
  const auto ownerByLock = [this, &threadID] {
    return link_.isWriterLockHeld(threadID) ? "desktop" : "ours";
  };

  if (!transport) {
    if (!threads_.state(threadID, folder).subscribed) followFile(ownerByLock());
  } else if (!threads_.state(threadID, folder).subscribed) {
    if (transport->isShared()) {
      RPCObject resumed;
      std::exception_ptr failure;
      try {
        resumed = co_await transport->call("thread/resume",
                                           CodexRequestParams::resumeWithoutTurns(threadID));
      } catch (const Cancelled&) {
        throw;
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        followFile(StudioErrors::isActiveWriterError(failure) ? std::string("desktop")
                                                              : std::string(ownerByLock()));
      } else {
        {
          CodexThreadState& state = threads_.state(threadID, folder);
          state.subscribed = true;
          state.ownerKind = "ours";
          stopRolloutWatcher(threadID);
          state.settings = CodexAnswerReaders::parseLiveSettings(resumed.value, state.settings,
                                                                 folder, std::string("ours"));
        }
        const std::optional<std::string> runningTurn =
            co_await CodexAnswerReaders::fetchRunningTurnID(threadID, transport);
        CodexThreadState& state = threads_.state(threadID, folder);
        if (runningTurn) {
          state.activeTurnID = runningTurn;
          state.settings.activeTurnID = runningTurn;
        }
      }
    } else {
      followFile(ownerByLock());
    }
  }
}

Task<void> CodexThreadSubscriptions::unsubscribeThread(std::string threadID) {
  loop_.checkCurrent();
  const std::weak_ptr<CodexThreadSubscriptions> weak = weak_from_this();
  CodexThreadState* state = threads_.find(threadID);
  if (state == nullptr || !state->subscribed) co_return;
  // A running turn keeps its subscription, even one whose id is not known
  // yet.
  if (state->activeTurnID) co_return;
  const TransportPtr transport = link_.connection();
  if (transport && transport->isShared() &&
      (retention_.isRetained(threadID) || retention_.isExternal(threadID))) {
    co_return;
  }
  state->subscribed = false;
  if (transport) {
    try {
      co_await transport->call("thread/unsubscribe", CodexRequestParams::thread(threadID));
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
      // Unsubscribed here already; the server forgets the subscription with
      // the connection at the latest.
    }
    if (weak.expired()) co_return;
  }
  // The shared server reports what other clients do with the thread; a
  // private one does not, so the thread's file is followed instead.
  if (const TransportPtr current = link_.connection(); !current || !current->isShared())
    startRolloutWatcher(threadID);
}

void CodexThreadSubscriptions::releaseTemporarySubscription(const std::string& threadID) {
  loop_.checkCurrent();
  const CodexThreadState* state = threads_.find(threadID);
  if (state != nullptr && state->activeTurnID) return;
  const std::weak_ptr<CodexThreadSubscriptions> weak = weak_from_this();
  spawn(loop_, "codex settings unsubscribe", [weak, threadID]() -> Task<void> {
    std::optional<Task<void>> unsubscribing;
    {
      const auto self = weak.lock();
      if (!self) co_return;
      unsubscribing.emplace(self->unsubscribeThread(threadID));
    }
    co_await std::move(*unsubscribing);
  });
}

Task<void> CodexThreadSubscriptions::attachLoadedThreads() {
  loop_.checkCurrent();
  const std::weak_ptr<CodexThreadSubscriptions> weak = weak_from_this();
  if (link_.isStopped()) co_return;
  const TransportPtr transport = co_await link_.sharedConnection();
  if (transport == nullptr || weak.expired()) co_return;

  RPCObject loaded;
  try {
    loaded = co_await transport->call("thread/loaded/list", RPCObject{});
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    co_return;
  }
  if (weak.expired()) co_return;
  const Json* data = LenientReader(loaded.value).array({"data"});
  if (data == nullptr || !isArrayOfStrings(*data)) co_return;
  std::vector<std::string> ids;
  for (const Json& id : *data) {
    if (ids.size() == kAttachedThreadsLimit) break;
    ids.push_back(id.get<std::string>());
  }

  for (const std::string& threadID : ids) {
    if (threadID.empty() || threads_.isSideChat(threadID)) continue;
    if (const CodexThreadState* known = threads_.find(threadID);
        known != nullptr && known->subscribed)
      continue;
    RPCObject read;
    try {
      read = co_await transport->call("thread/read", readThreadParams(threadID));
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
      if (weak.expired()) co_return;
      continue;
    }
    if (weak.expired()) co_return;
    const LoadedThreadReading reading = readLoadedThread(read.value);
    if (reading.verdict != LoadedThreadVerdict::attach) continue;
    co_await subscribeExternalThreadIfShared(threadID, reading.cwd);
    if (weak.expired()) co_return;
  }
}

std::optional<std::string> CodexThreadSubscriptions::rolloutPath(
    const std::string& threadID) const {
  if (link_.rolloutPathResolver) return link_.rolloutPathResolver(threadID);
  // A fresh reader each time: Codex's home may have changed since.
  const std::optional<std::filesystem::path> path = StudioCodexCatalog().rolloutURL(threadID);
  if (!path) return std::nullopt;
  return path->string();
}

void CodexThreadSubscriptions::startRolloutWatcher(const std::string& threadID) {
  loop_.checkCurrent();
  if (const CodexThreadState* known = threads_.find(threadID); known != nullptr && known->watcher)
    return;
  const std::optional<std::string> path = rolloutPath(threadID);
  if (!path) return;
  std::weak_ptr<CodexThreadSubscriptions> weak = weak_from_this();
  EventLoop* loop = &loop_;
  // Runs on the watcher's thread: only hands each event to the loop.
  auto onEvent = [weak, loop, threadID](RolloutTailWatcher::Event event) {
    loop->post([weak, threadID, event = std::move(event)] {
      if (const auto self = weak.lock()) self->handleRolloutEvent(event, threadID);
    });
  };
  CodexThreadState& state = threads_.state(threadID);
  state.watcher = std::make_unique<RolloutTailWatcher>(threadID, *path, std::move(onEvent));
  state.watcher->start();
}

void CodexThreadSubscriptions::stopRolloutWatcher(const std::string& threadID) {
  loop_.checkCurrent();
  CodexThreadState* state = threads_.find(threadID);
  if (state == nullptr || !state->watcher) return;
  state->watcher->stop();
  state->watcher.reset();
}

void CodexThreadSubscriptions::handleRolloutEvent(const RolloutTailWatcher::Event& event,
                                                  const std::string& threadID) {
  loop_.checkCurrent();
  // A followed thread's events come from the app-server itself.
  if (const CodexThreadState* state = threads_.find(threadID);
      state != nullptr && state->subscribed)
    return;

  if (const auto* started = std::get_if<RolloutTailWatcher::TaskStarted>(&event)) {
    link_.beginTurn(threadID, started->turnID);
  } else if (const auto* item = std::get_if<RolloutTailWatcher::ItemStarted>(&event)) {
    items_.handleItemStarted(threadID, item->turnID, item->item.value,
                             item->startedAtMs.value_or(items_.nowMs()));
  } else if (const auto* done = std::get_if<RolloutTailWatcher::ItemCompleted>(&event)) {
    items_.handleItemCompleted(threadID, done->turnID, done->item.value, done->startedAtMs,
                               done->completedAtMs.value_or(items_.nowMs()));
  } else if (const auto* complete = std::get_if<RolloutTailWatcher::TaskComplete>(&event)) {
    CodexThreadState& state = threads_.state(threadID);
    std::optional<ChatTurnTrace> trace = CodexItemStream::finalizeTurnTraces(
        state, complete->turnID, complete->status, items_.nowMs());
    state.activeTurnID.reset();
    state.settings.activeTurnID.reset();
    state.streamingAssistants.erase(complete->turnID);
    ChatThreadLiveSettings settings = state.settings;
    if (trace) link_.emit(Events::TraceUpdated{threadID, std::move(*trace)});
    link_.emit(Events::TurnCompleted{.threadID = threadID,
                                     .turnID = complete->turnID,
                                     .status = complete->status,
                                     .settings = std::move(settings)});
    // The other writer may leave a queued submission behind.
    link_.writerTurnEnded(threadID);
  } else if (const auto* applied = std::get_if<RolloutTailWatcher::SettingsApplied>(&event)) {
    CodexThreadState& state = threads_.state(threadID);
    state.settings = CodexAnswerReaders::parseLiveSettings(applied->settings.value, state.settings,
                                                           state.cwd, state.ownerKind);
    link_.emit(Events::SettingsUpdated{threadID, state.settings});
  }
}

}  // namespace hx
