// The thread's queue on the Codex app-server: submissions that wait for the
// next turn. The queue mirrors it in the thread's state, lets devices edit
// it, puts messages on it when Codex will not take them at once, and starts a
// waiting submission when no other client will.
//
// Every coroutine here holds the queue weakly across its waits and looks the
// thread up again after each one: notifications and other operations change
// the state in between.

#include "host/codex/broker/codex_submission_queue.h"

#include <algorithm>
#include <set>

#include "core/codec/unicode_text.h"
#include "host/codex/broker/codex_answer_readers.h"
#include "host/codex/rpc/codex_request_params.h"
#include "host/codex/state/studio_codex_catalog.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

using QueueRef = std::weak_ptr<CodexSubmissionQueue>;
using QueueTransport = std::shared_ptr<CodexRPCTransport>;
using Events = CodexBrokerEvents;

const Logger& queueLog() {
  static const Logger log("codex-broker");
  return log;
}

RPCObject brokerQueueAddParams(const std::string& threadID, const Json& input, const std::string& clientMessageID) {
  RPCObject params = CodexRequestParams::thread(threadID);
  params.value["input"] = input;
  params.value["clientUserMessageId"] = clientMessageID;
  return params;
}

RPCObject brokerQueueListParams(const std::string& threadID) {
  RPCObject params = CodexRequestParams::thread(threadID);
  params.value["limit"] = CodexSubmissionQueue::kQueueListLimit;
  return params;
}

RPCObject queuedSubmissionParams(const std::string& threadID, const std::string& submissionID) {
  RPCObject params = CodexRequestParams::thread(threadID);
  params.value["queuedSubmissionId"] = submissionID;
  return params;
}

// The listing's items in the server's order: elements without a string "id"
// are dropped, a missing "clientUserMessageId" reads as empty.
std::vector<ChatQueuedSubmissionItem> listedItems(const Json& result) {
  std::vector<ChatQueuedSubmissionItem> items;
  const auto data = result.find("data");
  if (data == result.end() || !data->is_array()) return items;
  for (const Json& element : *data) {
    if (!element.is_object()) continue;
    const auto id = element.find("id");
    if (id == element.end() || !id->is_string()) continue;
    const auto client = element.find("clientUserMessageId");
    const auto input = element.find("input");
    items.push_back(ChatQueuedSubmissionItem{
        .id = id->get<std::string>(),
        .clientMessageID = client != element.end() && client->is_string() ? client->get<std::string>() : "",
        .text = CodexAnswerReaders::inputDisplayText(input != element.end() ? &*input : nullptr)});
  }
  return items;
}

// The request of a device's edit; none when the request lacks what its
// action needs (the edit is then ignored).
struct QueueEdit {
  std::string method;
  RPCObject params;
};

std::optional<QueueEdit> queueEdit(const std::string& threadID, const ChatQueueActionRequest& request) {
  using Action = ChatQueueActionRequest::Action;
  switch (request.action) {
    case Action::list:
      return std::nullopt;
    case Action::add: {
      if (!request.text) return std::nullopt;
      const std::string text(Unicode::trimWhitespaceAndNewlines(*request.text));
      if (text.empty()) return std::nullopt;
      // A device's own id goes as it sent it.
      const std::string clientID = request.clientMessageID ? *request.clientMessageID : Uuid::random().toString();
      return QueueEdit{"thread/queue/add",
                       brokerQueueAddParams(threadID, CodexRequestParams::textInput(text), clientID)};
    }
    case Action::update: {
      if (!request.submissionID || !request.text) return std::nullopt;
      RPCObject params = queuedSubmissionParams(threadID, *request.submissionID);
      // Sent as typed, untrimmed and possibly empty.
      params.value["input"] = CodexRequestParams::textInput(*request.text);
      return QueueEdit{"thread/queue/update", std::move(params)};
    }
    case Action::remove:
      if (!request.submissionID) return std::nullopt;
      return QueueEdit{"thread/queue/delete", queuedSubmissionParams(threadID, *request.submissionID)};
    case Action::reorder: {
      if (!request.orderedIDs || request.orderedIDs->empty()) return std::nullopt;
      RPCObject params = CodexRequestParams::thread(threadID);
      params.value["queuedSubmissionIds"] = *request.orderedIDs;
      return QueueEdit{"thread/queue/reorder", std::move(params)};
    }
  }
  return std::nullopt;
}

// Starts the thread's first queued submission; the answer and any failure are
// ignored (the turn arrives through the thread's events).
Task<void> startFirstQueued(QueueTransport connection, std::string threadID, std::string submissionID) {
  try {
    RPCObject params = queuedSubmissionParams(threadID, submissionID);
    co_await connection->call("thread/queue/start", std::move(params));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& failure) {
    queueLog().debug("starting queued submission " + submissionID + " of thread " + threadID +
                     " failed: " + failure.what());
  }
}

}  // namespace

struct CodexSubmissionQueue::Steps {
  // Whether the thread is known, not followed by this connection and has a
  // queued submission: the condition of every takeover step.
  static bool awaitsTakeover(const CodexSubmissionQueue& queue, const std::string& threadID) {
    const CodexThreadState* state = queue.threads_.find(threadID);
    return state != nullptr && !state->subscribed && !state->queue.empty();
  }

  // Made while the queue is held, awaited without holding it.
  static Task<QueueTransport> connectWeakly(const QueueRef& weak) {
    std::optional<Task<QueueTransport>> connecting;
    {
      const auto self = weak.lock();
      if (!self) throw Cancelled();
      connecting.emplace(self->link_.ensureConnection());
    }
    QueueTransport transport = co_await std::move(*connecting);
    co_return transport;
  }

  static Task<void> refreshQueueWeakly(QueueRef weak, std::string threadID) {
    QueueTransport connection;
    RPCObject result;
    try {
      connection = co_await connectWeakly(weak);
      RPCObject params = brokerQueueListParams(threadID);
      result = co_await connection->call("thread/queue/list", std::move(params));
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& failure) {
      queueLog().debug("listing the queue of thread " + threadID + " failed: " + failure.what());
      co_return;
    }
    const auto self = weak.lock();
    if (!self) co_return;
    std::vector<ChatQueuedSubmissionItem> items = listedItems(result.value);
    CodexThreadState& state = self->threads_.state(threadID);
    if (!state.bridgedClientMessageIDs.empty()) {
      // A bridged id is forgotten once its submission left the server's queue.
      std::set<std::string> listed;
      for (const ChatQueuedSubmissionItem& item : items) listed.insert(Unicode::lowercased(item.clientMessageID));
      std::erase_if(state.bridgedClientMessageIDs, [&](const std::string& id) { return !listed.contains(id); });
    }
    state.queue = std::move(items);
    self->emit(Events::QueueUpdated{threadID, self->threads_.visibleQueue(threadID)});
  }

  static Task<void> takeOverQueueWeakly(QueueRef weak, std::string threadID, Seconds wait) {
    co_await refreshQueueWeakly(weak, threadID);
    {
      const auto self = weak.lock();
      if (!self || !awaitsTakeover(*self, threadID)) co_return;
    }
    if (wait > Seconds::zero()) {
      EventLoop* loop = nullptr;
      {
        const auto self = weak.lock();
        if (!self) co_return;
        loop = &self->loop_;
      }
      try {
        co_await sleepFor(*loop, wait);
      } catch (const Cancelled&) {
        // The checks below decide.
      }
    }
    {
      const auto self = weak.lock();
      if (!self || !awaitsTakeover(*self, threadID) || self->isWriterLockHeld(threadID)) co_return;
    }
    QueueTransport connection;
    RPCObject resumed;
    try {
      connection = co_await connectWeakly(weak);
      RPCObject params = CodexRequestParams::resumeWithoutTurns(threadID);
      resumed = co_await connection->call("thread/resume", std::move(params));
    } catch (const std::exception& failure) {
      queueLog().debug("taking over thread " + threadID + " failed: " + failure.what());
      co_return;
    }
    std::string first;
    {
      const auto self = weak.lock();
      if (!self) co_return;
      self->link_.stopRolloutWatcher(threadID);
      CodexThreadState& state = self->threads_.state(threadID);
      state.subscribed = true;
      state.ownerKind = "ours";
      state.settings = CodexAnswerReaders::parseLiveSettings(resumed.value, state.settings, state.cwd, "ours");
      if (!state.queue.empty()) first = state.queue.front().id;
      ChatThreadLiveSettings settings = state.settings;
      self->emit(Events::SettingsUpdated{threadID, std::move(settings)});
    }
    if (first.empty()) co_return;
    try {
      co_await startFirstQueued(connection, threadID, first);
    } catch (const Cancelled&) {
    }
  }
};

std::shared_ptr<CodexSubmissionQueue> CodexSubmissionQueue::create(EventLoop& loop, CodexThreadRegistry& threads,
                                                                   Link link) {
  return std::shared_ptr<CodexSubmissionQueue>(new CodexSubmissionQueue(loop, threads, std::move(link)));
}

CodexSubmissionQueue::CodexSubmissionQueue(EventLoop& loop, CodexThreadRegistry& threads, Link link)
    : loop_(loop), threads_(threads), link_(std::move(link)) {}

CodexSubmissionQueue::~CodexSubmissionQueue() {
  // The timers hold the queue weakly and would find it gone; cancelling
  // them also ends their waits at once.
  clear();
}

bool CodexSubmissionQueue::isPending(const Timers& timers, const std::string& threadID) {
  const auto timer = timers.find(threadID);
  return timer != timers.end() && !timer->second.done();
}

void CodexSubmissionQueue::replace(Timers& timers, const std::string& threadID, std::optional<TaskHandle> next) {
  if (const auto timer = timers.find(threadID); timer != timers.end()) {
    timer->second.cancel();
    timers.erase(timer);
  }
  std::erase_if(timers, [](const auto& entry) { return entry.second.done(); });
  if (next) timers.emplace(threadID, std::move(*next));
}

void CodexSubmissionQueue::cancelFallbackStart(const std::string& threadID) {
  replace(fallbackStarts_, threadID, std::nullopt);
}

void CodexSubmissionQueue::forget(const std::string& threadID) {
  replace(fallbackStarts_, threadID, std::nullopt);
  replace(bridgeTakeovers_, threadID, std::nullopt);
}

void CodexSubmissionQueue::clear() {
  for (Timers* timers : {&fallbackStarts_, &bridgeTakeovers_}) {
    for (const auto& [threadID, timer] : *timers) timer.cancel();
    timers->clear();
  }
}

bool CodexSubmissionQueue::isWriterLockHeld(const std::string& threadID) const {
  if (link_.writerLockChecker) return link_.writerLockChecker(threadID);
  return StudioCodexCatalog(StudioCodexCatalog::defaultHome()).isWriterLockHeld(threadID);
}

Task<CodexSubmissionQueue::SubmitOutcome> CodexSubmissionQueue::enqueueSubmission(TransportPtr connection,
                                                                                  std::string threadID,
                                                                                  std::string folder, Json input,
                                                                                  Uuid clientMessageID,
                                                                                  std::string ownerKind) {
  const QueueRef weak = weak_from_this();
  RPCObject params = brokerQueueAddParams(threadID, input, clientMessageID.toString());
  co_await connection->call("thread/queue/add", std::move(params));

  bool subscribed = false;
  {
    const auto self = weak.lock();
    if (!self) throw Cancelled();
    CodexThreadState& state = self->threads_.state(threadID, folder);
    if (ownerKind == "desktop") state.subscribed = false;
    state.ownerKind = ownerKind;
    state.settings.ownerKind = ownerKind;
    state.rememberSubmittedClientID(clientMessageID);
    subscribed = state.subscribed;
    ChatThreadLiveSettings settings = state.settings;
    self->emit(Events::SettingsUpdated{threadID, std::move(settings)});
  }
  co_await Steps::refreshQueueWeakly(weak, threadID);
  const auto self = weak.lock();
  if (!self) throw Cancelled();
  if (!subscribed) self->link_.startRolloutWatcher(threadID);
  co_return SubmitOutcome{.threadID = threadID,
                          .turnID = std::nullopt,
                          .queued = true,
                          .forkedFrom = std::nullopt,
                          .settings = self->threads_.liveSettings(threadID)};
}

Task<CodexSubmissionQueue::SubmitOutcome> CodexSubmissionQueue::enqueueForDesktopWriter(TransportPtr connection,
                                                                                        std::string threadID,
                                                                                        std::string folder, Json input,
                                                                                        Uuid clientMessageID) {
  const QueueRef weak = weak_from_this();
  RPCObject params = brokerQueueAddParams(threadID, input, clientMessageID.toString());
  co_await connection->call("thread/queue/add", std::move(params));

  {
    const auto self = weak.lock();
    if (!self) throw Cancelled();
    CodexThreadState& state = self->threads_.state(threadID, folder);
    state.subscribed = false;
    // Hidden from the devices before the first listing shows it.
    state.bridgedClientMessageIDs.insert(Unicode::lowercased(clientMessageID.toString()));
    state.ownerKind = "desktop";
    state.settings.ownerKind = "desktop";
    state.rememberSubmittedClientID(clientMessageID);
    ChatThreadLiveSettings settings = state.settings;
    self->emit(Events::SettingsUpdated{threadID, std::move(settings)});
  }
  co_await Steps::refreshQueueWeakly(weak, threadID);
  const auto self = weak.lock();
  if (!self) throw Cancelled();
  self->link_.startRolloutWatcher(threadID);
  self->scheduleBridgeTakeover(threadID);
  // Sent, not queued: the other writer takes it as its next turn.
  co_return SubmitOutcome{.threadID = threadID,
                          .turnID = std::nullopt,
                          .queued = false,
                          .forkedFrom = std::nullopt,
                          .settings = self->threads_.liveSettings(threadID)};
}

Task<void> CodexSubmissionQueue::refreshQueue(std::string threadID) {
  return Steps::refreshQueueWeakly(weak_from_this(), std::move(threadID));
}

void CodexSubmissionQueue::scheduleRefresh(const std::string& threadID) {
  spawn(loop_, Steps::refreshQueueWeakly(weak_from_this(), threadID), "codex queue refresh");
}

Task<void> CodexSubmissionQueue::performQueueAction(std::string threadID, ChatQueueActionRequest request) {
  const QueueRef weak = weak_from_this();
  QueueTransport connection = co_await Steps::connectWeakly(weak);
  if (request.action == ChatQueueActionRequest::Action::list) {
    co_await Steps::refreshQueueWeakly(weak, threadID);
    co_return;
  }
  std::optional<QueueEdit> edit = queueEdit(threadID, request);
  if (!edit) co_return;
  co_await connection->call(edit->method, std::move(edit->params));
  co_await Steps::refreshQueueWeakly(weak, threadID);
}

void CodexSubmissionQueue::scheduleBridgeTakeover(const std::string& threadID) {
  loop_.checkCurrent();
  if (!threads_.contains(threadID)) return;
  QueueRef weak = weak_from_this();
  EventLoop* loop = &loop_;
  TaskHandle takeover = spawn(loop_, "codex bridge takeover", [weak, loop, threadID]() -> Task<void> {
    for (const std::chrono::milliseconds wait : bridgeTakeoverWaits) {
      co_await sleepFor(*loop, std::chrono::duration_cast<Seconds>(wait));
      {
        const auto self = weak.lock();
        if (!self) co_return;
        const CodexThreadState* state = self->threads_.find(threadID);
        if (state == nullptr || state->subscribed) co_return;
      }
      co_await Steps::refreshQueueWeakly(weak, threadID);
      bool lockHeld = true;
      {
        const auto self = weak.lock();
        if (!self) co_return;
        const CodexThreadState* state = self->threads_.find(threadID);
        if (state == nullptr || state->queue.empty()) co_return;
        lockHeld = self->isWriterLockHeld(threadID);
      }
      if (!lockHeld) {
        co_await Steps::takeOverQueueWeakly(weak, threadID, Seconds::zero());
        co_return;
      }
    }
  });
  replace(bridgeTakeovers_, threadID, std::move(takeover));
}

Task<void> CodexSubmissionQueue::takeOverQueue(std::string threadID, Seconds wait) {
  return Steps::takeOverQueueWeakly(weak_from_this(), std::move(threadID), wait);
}

void CodexSubmissionQueue::scheduleWriterTurnTakeover(const std::string& threadID) {
  spawn(loop_,
        Steps::takeOverQueueWeakly(weak_from_this(), threadID,
                                   std::chrono::duration_cast<Seconds>(kWriterTurnTakeoverWait)),
        "codex writer turn takeover");
}

void CodexSubmissionQueue::scheduleFallbackQueueStart(const std::string& threadID) {
  loop_.checkCurrent();
  if (!threads_.contains(threadID)) return;
  QueueRef weak = weak_from_this();
  TaskHandle start = spawn(loop_, "codex fallback queue start", [weak, threadID]() -> Task<void> {
    std::optional<Task<void>> body;
    {
      const auto self = weak.lock();
      if (!self) co_return;
      body.emplace(self->fallbackQueueStart(threadID));
    }
    co_await std::move(*body);
  });
  replace(fallbackStarts_, threadID, std::move(start));
}

Task<void> CodexSubmissionQueue::fallbackQueueStart(std::string threadID) {
  const QueueRef weak = weak_from_this();
  EventLoop* loop = &loop_;
  try {
    co_await sleepFor(*loop, std::chrono::duration_cast<Seconds>(kFallbackQueueStartWait));
  } catch (const Cancelled&) {
    // The checks below decide.
  }
  QueueTransport connection;
  std::string first;
  {
    const auto self = weak.lock();
    if (!self) co_return;
    const CodexThreadState* state = self->threads_.find(threadID);
    if (state == nullptr || !state->subscribed || state->activeTurnID || state->queue.empty()) co_return;
    connection = self->link_.connection();
    if (!connection) co_return;
    first = state->queue.front().id;
  }
  co_await startFirstQueued(connection, threadID, first);
}

void CodexSubmissionQueue::scheduleQueueFollowUp(const std::string& threadID) {
  QueueRef weak = weak_from_this();
  spawn(loop_, "codex queue follow-up", [weak, threadID]() -> Task<void> {
    co_await Steps::refreshQueueWeakly(weak, threadID);
    std::optional<Task<void>> unsubscribing;
    {
      const auto self = weak.lock();
      if (!self) co_return;
      const CodexThreadState* state = self->threads_.find(threadID);
      if (state == nullptr || !state->subscribed) co_return;
      if (!state->queue.empty()) {
        self->scheduleFallbackQueueStart(threadID);
        co_return;
      }
      unsubscribing.emplace(self->link_.unsubscribeThread(threadID));
    }
    co_await std::move(*unsubscribing);
  });
}

}  // namespace hx
