// Which threads the broker follows live and how: on the shared app-server it
// subscribes ("thread/resume") to the threads rooms retain and to the ones
// another client runs, and unsubscribes when no one here needs them; a
// thread another process writes, or one followed without a subscription, is
// tailed through its rollout file. Rename and archive live here too.
//
// Every coroutine here may outlive the broker: after each wait it first
// checks that the broker still exists, then re-reads the state it needs
// (other operations ran meanwhile).

#include <exception>
#include <memory>
#include <utility>

#include "core/base/error_text.h"
#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/rpc/codex_request_params.h"
#include "host/codex/rpc/studio_errors.h"

namespace hx {
namespace {

using TransportPtr = std::shared_ptr<CodexRPCTransport>;

// More loaded threads than this are not looked at.
constexpr std::size_t kAttachedThreadsLimit = 32;
// Thread names are cut to this many user-perceived characters.
constexpr std::size_t kThreadNameCharacters = 60;

const Logger& threadsLog() {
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

void HostCodexBroker::retainThread(const std::string& threadID,
                                   const std::optional<std::string>& cwd) {
  loop_.checkCurrent();
  if (threadID.empty()) return;
  connection_->resume();
  const std::optional<std::string> effective = retention_.retain(threadID, cwd);
  std::weak_ptr<HostCodexBroker> weak = weak_from_this();
  spawn(loop_, "codex subscribe retained thread", [weak, threadID, effective]() -> Task<void> {
    std::optional<Task<void>> subscribing;
    {
      const auto self = weak.lock();
      if (!self) co_return;
      subscribing.emplace(self->subscribeRetainedThreadIfShared(threadID, effective));
    }
    co_await std::move(*subscribing);
  });
}

void HostCodexBroker::releaseThread(const std::string& threadID) {
  loop_.checkCurrent();
  if (threadID.empty() || !retention_.release(threadID)) return;
  if (!connection() || !connection()->isShared()) return;
  std::weak_ptr<HostCodexBroker> weak = weak_from_this();
  spawn(loop_, "codex release thread", [weak, threadID]() -> Task<void> {
    std::optional<Task<void>> unsubscribing;
    {
      const auto self = weak.lock();
      // Retained again meanwhile: the subscription is needed after all.
      if (!self || self->retention_.isRetained(threadID)) co_return;
      const ThreadState* state = self->threads_.find(threadID);
      // A running turn or queued submissions keep the subscription.
      if (state == nullptr || !state->subscribed || state->activeTurnID || !state->queue.empty())
        co_return;
      unsubscribing.emplace(self->unsubscribeThread(threadID));
    }
    co_await std::move(*unsubscribing);
  });
}

Task<void> HostCodexBroker::subscribeRetainedThreadIfShared(std::string threadID,
                                                            std::optional<std::string> cwd) {
  loop_.checkCurrent();
  const std::weak_ptr<HostCodexBroker> weak = weak_from_this();
  if (!retention_.isRetained(threadID)) co_return;
  const TransportPtr transport = co_await connection_->sharedOrNull();
  if (transport == nullptr || weak.expired()) co_return;
  if (const ThreadState* known = threads_.find(threadID); known != nullptr && known->subscribed) {
    stopRolloutWatcher(threadID);
    co_return;
  }

  RPCObject result;
  std::exception_ptr failure;
  try {
    result = co_await transport->call("thread/resume", CodexRequestParams::resumeWithoutTurns(threadID));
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
      threadsLog().debug("subscribeRetainedThreadIfShared failed for " + threadID + ": " +
                         errorText(failure, "unknown error"));
      co_return;
    }
    // Another process (the desktop app) writes the thread: follow its file.
    ThreadState& state = threadState(threadID, cwd);
    state.subscribed = false;
    state.ownerKind = "desktop";
    state.settings.ownerKind = "desktop";
    startRolloutWatcher(threadID);
    co_return;
  }

  {
    ThreadState& state = threadState(threadID, cwd);
    state.subscribed = true;
    state.ownerKind = "ours";
    stopRolloutWatcher(threadID);
    state.settings =
        CodexAnswerReaders::parseLiveSettings(result.value, state.settings, cwd ? cwd : state.cwd, std::string("ours"));
  }
  const std::optional<std::string> runningTurn = co_await CodexAnswerReaders::fetchRunningTurnID(threadID, transport);
  // Archived meanwhile: the thread stays forgotten.
  if (weak.expired() || !threads_.contains(threadID)) co_return;
  ThreadState& state = threadState(threadID);
  if (runningTurn) {
    state.activeTurnID = runningTurn;
    state.settings.activeTurnID = runningTurn;
  }
  emit(SettingsUpdated{.threadID = threadID, .settings = state.settings});
}

Task<void> HostCodexBroker::subscribeExternalThreadIfShared(std::string threadID,
                                                            std::optional<std::string> cwd) {
  loop_.checkCurrent();
  const std::weak_ptr<HostCodexBroker> weak = weak_from_this();
  if (threadID.empty() || threads_.isSideChat(threadID)) co_return;
  const TransportPtr transport = co_await connection_->sharedOrNull();
  if (transport == nullptr || weak.expired()) co_return;
  if (const ThreadState* known = threads_.find(threadID); known != nullptr && known->subscribed) {
    retention_.attachExternal(threadID);
    co_return;
  }

  RPCObject result;
  try {
    result = co_await transport->call("thread/resume", CodexRequestParams::resumeWithoutTurns(threadID));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    if (!weak.expired()) {
      threadsLog().debug("subscribeExternalThreadIfShared failed for " + threadID + ": " +
                         error.what());
    }
    co_return;
  }
  if (weak.expired()) co_return;

  {
    retention_.attachExternal(threadID);
    ThreadState& state = threadState(threadID, cwd);
    state.subscribed = true;
    // A thread a room shows is driven from here, whoever started it.
    const std::string owner = retention_.isRetained(threadID) ? "ours" : "desktop";
    state.ownerKind = owner;
    stopRolloutWatcher(threadID);
    state.settings = CodexAnswerReaders::parseLiveSettings(result.value, state.settings, cwd ? cwd : state.cwd, owner);
  }
  const std::optional<std::string> runningTurn = co_await CodexAnswerReaders::fetchRunningTurnID(threadID, transport);
  if (weak.expired() || !threads_.contains(threadID)) co_return;
  ThreadState& state = threadState(threadID);
  if (runningTurn) {
    state.activeTurnID = runningTurn;
    state.settings.activeTurnID = runningTurn;
  }
  emit(SettingsUpdated{.threadID = threadID, .settings = state.settings});
}

Task<void> HostCodexBroker::unsubscribeThread(std::string threadID) {
  loop_.checkCurrent();
  const std::weak_ptr<HostCodexBroker> weak = weak_from_this();
  ThreadState* state = threads_.find(threadID);
  if (state == nullptr || !state->subscribed) co_return;
  // A running turn keeps its subscription, even one whose id is not known
  // yet.
  if (state->activeTurnID) co_return;
  const TransportPtr transport = connection();
  if (transport && transport->isShared() && (retention_.isRetained(threadID) || retention_.isExternal(threadID))) {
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
  if (!connection() || !connection()->isShared()) startRolloutWatcher(threadID);
}

Task<void> HostCodexBroker::attachLoadedThreads() {
  loop_.checkCurrent();
  const std::weak_ptr<HostCodexBroker> weak = weak_from_this();
  if (connection_->isStopped()) co_return;
  const TransportPtr transport = co_await connection_->sharedOrNull();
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
    if (const ThreadState* known = threads_.find(threadID); known != nullptr && known->subscribed)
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

std::optional<std::string> HostCodexBroker::rolloutPath(const std::string& threadID) const {
  if (options_.rolloutPathResolver) return options_.rolloutPathResolver(threadID);
  // A fresh reader each time: Codex's home may have changed since.
  const std::optional<std::filesystem::path> path = StudioCodexCatalog().rolloutURL(threadID);
  if (!path) return std::nullopt;
  return path->string();
}

void HostCodexBroker::startRolloutWatcher(const std::string& threadID) {
  loop_.checkCurrent();
  if (const ThreadState* known = threads_.find(threadID); known != nullptr && known->watcher)
    return;
  const std::optional<std::string> path = rolloutPath(threadID);
  if (!path) return;
  std::weak_ptr<HostCodexBroker> weak = weak_from_this();
  EventLoop* loop = &loop_;
  // Runs on the watcher's thread: only hands each event to the loop.
  auto onEvent = [weak, loop, threadID](RolloutTailWatcher::Event event) {
    loop->post([weak, threadID, event = std::move(event)] {
      if (const auto self = weak.lock()) self->handleRolloutEvent(event, threadID);
    });
  };
  ThreadState& state = threadState(threadID);
  state.watcher = std::make_unique<RolloutTailWatcher>(threadID, *path, std::move(onEvent));
  state.watcher->start();
}

void HostCodexBroker::stopRolloutWatcher(const std::string& threadID) {
  loop_.checkCurrent();
  ThreadState* state = threads_.find(threadID);
  if (state == nullptr || !state->watcher) return;
  state->watcher->stop();
  state->watcher.reset();
}

Task<void> HostCodexBroker::renameThread(std::string threadID, std::string title) {
  loop_.checkCurrent();
  const std::string trimmed(Unicode::trimWhitespaceAndNewlines(title));
  if (threadID.empty() || trimmed.empty()) co_return;
  const std::string name = Unicode::prefixOfGraphemes(trimmed, kThreadNameCharacters);
  const TransportPtr transport = co_await ensureConnection();
  co_await transport->call("thread/name/set", CodexRequestParams::threadName(threadID, name));
}

Task<void> HostCodexBroker::archiveThread(std::string threadID) {
  loop_.checkCurrent();
  const std::weak_ptr<HostCodexBroker> weak = weak_from_this();
  if (threadID.empty()) co_return;

  // Forgotten here before anything is sent: the user's prompts for the
  // thread disappear even when the server cannot be reached.
  bool wasSubscribed = false;
  std::optional<std::string> runningTurn;
  stopRolloutWatcher(threadID);
  if (ThreadState* state = threads_.find(threadID)) {
    wasSubscribed = state->subscribed;
    runningTurn = state->activeTurnID;
  }
  queue_->forget(threadID);
  threads_.erase(threadID);
  retention_.forget(threadID);
  closePendingApprovals(threadID, std::nullopt, std::nullopt);

  const TransportPtr transport = co_await ensureConnection();
  if (weak.expired()) co_return;
  if (wasSubscribed) {
    if (runningTurn && !runningTurn->empty()) {
      try {
        co_await transport->call("turn/interrupt", CodexRequestParams::turnInterrupt(threadID, *runningTurn));
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception&) {
        // The archive ends the turn anyway.
      }
    }
    try {
      co_await transport->call("thread/unsubscribe", CodexRequestParams::thread(threadID));
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
    }
    if (weak.expired()) co_return;
  }
  retention_.detachExternal(threadID);

  std::optional<StudioCLIError> refused;
  try {
    co_await transport->call("thread/archive", CodexRequestParams::thread(threadID));
    co_return;
  } catch (const StudioCLIError& error) {
    refused = error;
  }
  if (StudioErrors::isMissingThreadError(refused->code(), refused->message())) co_return;
  if (!StudioErrors::isMethodNotFound(*refused, "thread/archive")) throw *refused;
  // A server without archiving deletes the thread instead.
  std::optional<StudioCLIError> deleteRefused;
  try {
    co_await transport->call("thread/delete", CodexRequestParams::thread(threadID));
    co_return;
  } catch (const StudioCLIError& error) {
    deleteRefused = error;
  }
  if (StudioErrors::isMissingThreadError(deleteRefused->code(), deleteRefused->message()))
    co_return;
  throw *deleteRefused;
}

}  // namespace hx
