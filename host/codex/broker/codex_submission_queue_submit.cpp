// A user's message on its way into Codex: a new thread is started, named and
// given its first turn; a followed thread's running turn is steered, an idle
// one gets a turn, and a thread this connection does not follow is resumed
// first. Codex refuses a step when the thread moved on meanwhile (the turn
// ended, another turn started, another client writes the thread); each
// refusal leads to the next step the recovery table names, and only what no
// row covers reaches the caller.
//
// Notifications and other submissions run at every wait, so each step looks
// the thread up again after its request and changes the stored state at
// once; only the turn ids a step works with travel across waits.

#include <array>
#include <exception>

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"
#include "host/codex/broker/codex_answer_readers.h"
#include "host/codex/broker/codex_submission_queue.h"
#include "host/codex/rpc/codex_request_params.h"
#include "host/codex/rpc/codex_value_readers.h"
#include "host/codex/rpc/studio_errors.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

// The name Codex shows for a thread: what fits one line of its thread list.
constexpr std::size_t submitThreadNameGraphemes = 60;

// Where a refused request was sent from: the rows of the recovery table that
// apply to its refusal.
enum class SubmitSituation {
  firstSteer,        // the turn the thread's state names
  secondSteer,       // the turn the server reported after a mismatch
  resume,            // "thread/resume" of a thread this connection did not follow
  steerAfterResume,  // the turn found running right after a resume
  start,             // "turn/start" on an existing thread
  steerAfterStart,   // the running turn a refused start revealed
  lastSteer,         // the turn the server reported after a mismatch of that steer
};

// Which refusal a row applies to; `any` also covers errors that are not
// Codex's answers.
enum class CodexRefusal { turnMismatch, noActiveTurn, notSteerable, activeWriter, turnAlreadyActive, any };

enum class RecoveryStep {
  rethrow,
  // Asks the server for the running turn: steered (second steer) when there
  // is one, else the remembered turn is over (end stale turn).
  steerReportedTurn,
  // The remembered turn is over: cleared, then start (or resume when not
  // followed).
  endStaleTurn,
  // The plain queue under the owner kind "ours".
  queueAsOurs,
  // The plain queue under the thread's stored owner kind.
  queueAsOwner,
  // Another client writes the thread: not followed, then its queue in the
  // form for the other writer.
  letGoThenQueueForOtherWriter,
  queueForOtherWriter,
  // The plain queue as "ours"; should that meet another writer, its form for
  // the other writer.
  queueAsOursElseForOtherWriter,
  // The turn found after the resume is over: cleared, then a start request.
  restartTurn,
  // A turn runs already: the remembered one, else the server's, is steered;
  // none: the plain queue.
  steerActiveTurnElseQueue,
  // The server's running turn is steered when it differs from the refused
  // one; otherwise the plain queue.
  steerOtherTurnElseQueue,
};

struct RecoveryRule {
  SubmitSituation situation;
  CodexRefusal refusal;
  RecoveryStep next;
};

// The first row of the situation whose refusal matches decides.
constexpr std::array recoveryRules{
    RecoveryRule{SubmitSituation::firstSteer, CodexRefusal::turnMismatch, RecoveryStep::steerReportedTurn},
    RecoveryRule{SubmitSituation::firstSteer, CodexRefusal::noActiveTurn, RecoveryStep::endStaleTurn},
    RecoveryRule{SubmitSituation::firstSteer, CodexRefusal::notSteerable, RecoveryStep::queueAsOurs},
    RecoveryRule{SubmitSituation::firstSteer, CodexRefusal::activeWriter, RecoveryStep::letGoThenQueueForOtherWriter},
    RecoveryRule{SubmitSituation::firstSteer, CodexRefusal::any, RecoveryStep::rethrow},
    RecoveryRule{SubmitSituation::secondSteer, CodexRefusal::notSteerable, RecoveryStep::queueAsOurs},
    RecoveryRule{SubmitSituation::secondSteer, CodexRefusal::activeWriter, RecoveryStep::letGoThenQueueForOtherWriter},
    RecoveryRule{SubmitSituation::secondSteer, CodexRefusal::any, RecoveryStep::endStaleTurn},
    RecoveryRule{SubmitSituation::resume, CodexRefusal::activeWriter, RecoveryStep::queueForOtherWriter},
    RecoveryRule{SubmitSituation::resume, CodexRefusal::any, RecoveryStep::rethrow},
    RecoveryRule{SubmitSituation::steerAfterResume, CodexRefusal::notSteerable,
                 RecoveryStep::queueAsOursElseForOtherWriter},
    RecoveryRule{SubmitSituation::steerAfterResume, CodexRefusal::any, RecoveryStep::restartTurn},
    RecoveryRule{SubmitSituation::start, CodexRefusal::turnAlreadyActive, RecoveryStep::steerActiveTurnElseQueue},
    RecoveryRule{SubmitSituation::start, CodexRefusal::activeWriter, RecoveryStep::letGoThenQueueForOtherWriter},
    RecoveryRule{SubmitSituation::start, CodexRefusal::any, RecoveryStep::rethrow},
    RecoveryRule{SubmitSituation::steerAfterStart, CodexRefusal::turnMismatch, RecoveryStep::steerOtherTurnElseQueue},
    RecoveryRule{SubmitSituation::steerAfterStart, CodexRefusal::any, RecoveryStep::queueAsOwner},
    RecoveryRule{SubmitSituation::lastSteer, CodexRefusal::any, RecoveryStep::queueAsOwner},
};

bool refusalMatches(CodexRefusal refusal, const StudioCLIError* error) {
  if (refusal == CodexRefusal::any) return true;
  if (error == nullptr) return false;
  switch (refusal) {
    case CodexRefusal::turnMismatch:
      return StudioErrors::isTurnMismatchError(error->message());
    case CodexRefusal::noActiveTurn:
      return StudioErrors::isNoActiveTurnError(error->message());
    case CodexRefusal::notSteerable:
      return StudioErrors::isNotSteerableError(error->message());
    case CodexRefusal::activeWriter:
      return StudioErrors::isActiveWriterError(error->code(), error->message());
    case CodexRefusal::turnAlreadyActive:
      return StudioErrors::isTurnAlreadyActiveError(error->message());
    case CodexRefusal::any:
      break;
  }
  return true;
}

// The step for a failure; cancellation is never recovered from.
RecoveryStep recoveryFor(SubmitSituation situation, const std::exception_ptr& failure) {
  const StudioCLIError* error = nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const Cancelled&) {
    return RecoveryStep::rethrow;
  } catch (const StudioCLIError& codexError) {
    // Lives as long as `failure` does.
    error = &codexError;
  } catch (...) {
  }
  for (const RecoveryRule& rule : recoveryRules) {
    if (rule.situation == situation && refusalMatches(rule.refusal, error)) return rule.next;
  }
  return RecoveryStep::rethrow;
}

const Logger& submitLog() {
  static const Logger log("codex-broker");
  return log;
}

bool isNonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// The edit's value when it carries the field (an empty one included), else
// the stored one.
std::optional<std::string> editedOr(const std::optional<CodexConfigEdit>& edit,
                                    std::optional<std::string> CodexConfigEdit::*field,
                                    const std::optional<std::string>& stored) {
  if (edit && (*edit).*field) return (*edit).*field;
  return stored;
}

RPCObject threadStartParams(const std::string& folder, const std::optional<CodexConfigEdit>& edit) {
  RPCObject params;
  params.value["cwd"] = folder;
  params.value["threadSource"] = "user";
  if (!edit) return params;
  if (isNonEmpty(edit->model)) params.value["model"] = *edit->model;
  // "granular" is a policy Codex takes only from its configuration file.
  if (isNonEmpty(edit->approval) && *edit->approval != "granular") params.value["approvalPolicy"] = *edit->approval;
  if (isNonEmpty(edit->access)) {
    if (std::optional<std::string> sandbox = CodexAccessConfig::canonicalAccessID(edit->access)) {
      params.value["sandbox"] = *sandbox;
    } else {
      params.value["permissions"] = *edit->access;
    }
  }
  return params;
}

RPCObject turnStartParams(const std::string& threadID, const Json& input, const Uuid& clientMessageID) {
  RPCObject params = CodexRequestParams::thread(threadID);
  params.value["input"] = input;
  params.value["clientUserMessageId"] = clientMessageID.toString();
  return params;
}

// A new thread's first turn carries the requested settings: the edit's
// fields where it has them, else what the thread started with.
RPCObject firstTurnParams(const std::string& threadID, const std::string& folder, const Json& input,
                          const Uuid& clientMessageID, const std::optional<CodexConfigEdit>& edit,
                          const ChatThreadLiveSettings& stored, const std::optional<std::string>& defaultModel) {
  RPCObject params = turnStartParams(threadID, input, clientMessageID);
  const std::optional<std::string> model = editedOr(edit, &CodexConfigEdit::model, stored.model);
  const std::optional<std::string> effort = editedOr(edit, &CodexConfigEdit::effort, stored.effort);
  const std::optional<std::string> approval = editedOr(edit, &CodexConfigEdit::approval, stored.approvalPolicy);
  const std::optional<std::string> access = editedOr(edit, &CodexConfigEdit::access, stored.sandboxMode);
  if (isNonEmpty(model)) params.value["model"] = *model;
  if (isNonEmpty(effort)) params.value["effort"] = *effort;
  if (isNonEmpty(approval) && *approval != "granular") params.value["approvalPolicy"] = *approval;
  if (access) {
    if (std::optional<Json> policy = CodexAnswerReaders::sandboxPolicy(*access, folder)) {
      params.value["sandboxPolicy"] = std::move(*policy);
    }
  }
  if (edit && isNonEmpty(edit->collaborationMode)) {
    std::string modeModel = model.value_or(defaultModel.value_or(""));
    // A mode without a model is refused by Codex.
    if (!modeModel.empty()) {
      Json settings = Json::object();
      settings["model"] = std::move(modeModel);
      settings["reasoning_effort"] = isNonEmpty(effort) ? Json(*effort) : Json(nullptr);
      settings["developer_instructions"] = nullptr;
      Json mode = Json::object();
      mode["mode"] = Unicode::lowercased(*edit->collaborationMode) == "plan" ? "plan" : "default";
      mode["settings"] = std::move(settings);
      params.value["collaborationMode"] = std::move(mode);
    }
  }
  return params;
}

RPCObject turnSteerParams(const std::string& threadID, const std::string& expectedTurnID, const Json& input,
                          const Uuid& clientMessageID) {
  RPCObject params = CodexRequestParams::thread(threadID);
  params.value["expectedTurnId"] = expectedTurnID;
  params.value["input"] = input;
  params.value["clientUserMessageId"] = clientMessageID.toString();
  return params;
}

}  // namespace

// One submission to an existing thread: the procedures the recovery rules
// chain. Every request goes through the transport the submission began with.
struct CodexSubmissionQueue::SubmitRun {
  std::weak_ptr<CodexSubmissionQueue> weak;
  std::shared_ptr<CodexRPCTransport> transport;
  std::string threadID;
  std::string folder;
  Json input;
  Uuid clientMessageID;

  std::shared_ptr<CodexSubmissionQueue> owner() const {
    auto self = weak.lock();
    if (!self) throw Cancelled();
    return self;
  }
  CodexThreadState& state(CodexSubmissionQueue& self) const { return self.threads_.state(threadID, folder); }

  SubmitOutcome outcome(std::optional<std::string> turnID) const {
    return SubmitOutcome{.threadID = threadID,
                         .turnID = std::move(turnID),
                         .queued = false,
                         .forkedFrom = std::nullopt,
                         .settings = owner()->threads_.liveSettings(threadID)};
  }

  // The thread's owner kind for the plain queue; "ours" for a thread the
  // broker does not know (any more).
  std::string storedOwnerKind() const {
    const auto self = owner();
    const CodexThreadState* stored = self->threads_.find(threadID);
    return stored != nullptr ? stored->ownerKind : "ours";
  }

  void setRunningTurn(const std::string& turnID) const {
    const auto self = owner();
    CodexThreadState& stored = state(*self);
    stored.activeTurnID = turnID;
    stored.settings.activeTurnID = turnID;
  }

  void clearRunningTurnIf(const std::string& turnID) const {
    const auto self = owner();
    CodexThreadState& stored = state(*self);
    if (stored.activeTurnID != turnID) return;
    stored.activeTurnID.reset();
    stored.settings.activeTurnID.reset();
  }

  Task<std::optional<std::string>> runningTurn() const {
    std::optional<std::string> running = co_await CodexAnswerReaders::fetchRunningTurnID(threadID, transport);
    co_return running;
  }

  Task<SubmitOutcome> steer(std::string expectedTurnID, SubmitSituation situation) {
    std::exception_ptr failure;
    try {
      RPCObject params = turnSteerParams(threadID, expectedTurnID, input, clientMessageID);
      co_await transport->call("turn/steer", std::move(params));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return outcome(expectedTurnID);
    SubmitOutcome recovered = co_await recover(situation, failure, expectedTurnID);
    co_return recovered;
  }

  // Start: the turn's message id is noted for the turn-started notification.
  Task<SubmitOutcome> start() {
    {
      const auto self = owner();
      CodexThreadState& stored = state(*self);
      stored.pendingClientMessageID = clientMessageID;
      stored.rememberSubmittedClientID(clientMessageID);
    }
    SubmitOutcome started = co_await startRequest();
    co_return started;
  }

  Task<SubmitOutcome> startRequest() {
    std::exception_ptr failure;
    RPCObject answer;
    try {
      RPCObject params = turnStartParams(threadID, input, clientMessageID);
      answer = co_await transport->call("turn/start", std::move(params));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      SubmitOutcome recovered = co_await recover(SubmitSituation::start, failure, std::string());
      co_return recovered;
    }
    std::optional<std::string> turnID = answeredObjectID(answer.value, "turn");
    if (isNonEmpty(turnID)) owner()->link_.beginTurn(threadID, *turnID, clientMessageID);
    co_return outcome(std::move(turnID));
  }

  Task<SubmitOutcome> resume() {
    std::exception_ptr failure;
    RPCObject answer;
    try {
      RPCObject params = CodexRequestParams::resumeWithoutTurns(threadID);
      answer = co_await transport->call("thread/resume", std::move(params));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      SubmitOutcome recovered = co_await recover(SubmitSituation::resume, failure, std::string());
      co_return recovered;
    }
    {
      const auto self = owner();
      // This connection follows the thread from now on: its file is no
      // longer tailed.
      self->link_.stopRolloutWatcher(threadID);
      CodexThreadState& stored = state(*self);
      stored.subscribed = true;
      stored.ownerKind = "ours";
      stored.settings = CodexAnswerReaders::parseLiveSettings(answer.value, stored.settings, folder, "ours");
      stored.pendingClientMessageID = clientMessageID;
      stored.rememberSubmittedClientID(clientMessageID);
      ChatThreadLiveSettings settings = stored.settings;
      self->emit(CodexBrokerEvents::SettingsUpdated{threadID, std::move(settings)});
    }
    std::optional<std::string> running = co_await runningTurn();
    if (running) {
      setRunningTurn(*running);
      SubmitOutcome steered = co_await steer(*running, SubmitSituation::steerAfterResume);
      co_return steered;
    }
    SubmitOutcome started = co_await startRequest();
    co_return started;
  }

  Task<SubmitOutcome> endStaleTurn(std::string turnID) {
    clearRunningTurnIf(turnID);
    bool subscribed = false;
    {
      const auto self = owner();
      subscribed = state(*self).subscribed;
    }
    if (subscribed) {
      SubmitOutcome started = co_await start();
      co_return started;
    }
    SubmitOutcome resumed = co_await resume();
    co_return resumed;
  }

  Task<SubmitOutcome> queue(std::string ownerKind) {
    std::optional<Task<SubmitOutcome>> queueing;
    queueing.emplace(owner()->enqueueSubmission(transport, threadID, folder, input, clientMessageID, ownerKind));
    SubmitOutcome queued = co_await std::move(*queueing);
    co_return queued;
  }

  Task<SubmitOutcome> queueForOtherWriter() {
    std::optional<Task<SubmitOutcome>> queueing;
    queueing.emplace(owner()->enqueueForDesktopWriter(transport, threadID, folder, input, clientMessageID));
    SubmitOutcome handedOver = co_await std::move(*queueing);
    co_return handedOver;
  }

  // Not subscribed: a known thread is marked as not followed here.
  void letGo() const {
    const auto self = owner();
    if (CodexThreadState* stored = self->threads_.find(threadID)) stored->subscribed = false;
  }

  Task<SubmitOutcome> recover(SubmitSituation situation, std::exception_ptr failure, std::string turnID) {
    switch (recoveryFor(situation, failure)) {
      case RecoveryStep::rethrow:
        std::rethrow_exception(failure);
      case RecoveryStep::steerReportedTurn: {
        std::optional<std::string> running = co_await runningTurn();
        if (running) {
          setRunningTurn(*running);
          SubmitOutcome steered = co_await steer(*running, SubmitSituation::secondSteer);
          co_return steered;
        }
        SubmitOutcome restarted = co_await endStaleTurn(turnID);
        co_return restarted;
      }
      case RecoveryStep::endStaleTurn: {
        SubmitOutcome restarted = co_await endStaleTurn(turnID);
        co_return restarted;
      }
      case RecoveryStep::queueAsOurs: {
        SubmitOutcome queued = co_await queue("ours");
        co_return queued;
      }
      case RecoveryStep::queueAsOwner: {
        SubmitOutcome queued = co_await queue(storedOwnerKind());
        co_return queued;
      }
      case RecoveryStep::letGoThenQueueForOtherWriter: {
        letGo();
        SubmitOutcome handedOver = co_await queueForOtherWriter();
        co_return handedOver;
      }
      case RecoveryStep::queueForOtherWriter: {
        SubmitOutcome handedOver = co_await queueForOtherWriter();
        co_return handedOver;
      }
      case RecoveryStep::queueAsOursElseForOtherWriter: {
        std::exception_ptr queueFailure;
        std::optional<SubmitOutcome> queued;
        try {
          queued = co_await queue("ours");
        } catch (...) {
          queueFailure = std::current_exception();
        }
        if (queued) co_return *queued;
        if (!StudioErrors::isActiveWriterError(queueFailure)) std::rethrow_exception(queueFailure);
        SubmitOutcome handedOver = co_await queueForOtherWriter();
        co_return handedOver;
      }
      case RecoveryStep::restartTurn: {
        clearRunningTurnIf(turnID);
        SubmitOutcome started = co_await startRequest();
        co_return started;
      }
      case RecoveryStep::steerActiveTurnElseQueue: {
        std::optional<std::string> running;
        {
          const auto self = owner();
          const CodexThreadState* stored = self->threads_.find(threadID);
          if (stored != nullptr && isNonEmpty(stored->activeTurnID)) running = stored->activeTurnID;
        }
        // Only a turn the table does not know is asked for.
        if (!running) running = co_await runningTurn();
        if (running) {
          setRunningTurn(*running);
          SubmitOutcome steered = co_await steer(*running, SubmitSituation::steerAfterStart);
          co_return steered;
        }
        SubmitOutcome queued = co_await queue(storedOwnerKind());
        co_return queued;
      }
      case RecoveryStep::steerOtherTurnElseQueue: {
        std::optional<std::string> running = co_await runningTurn();
        if (running && *running != turnID) {
          setRunningTurn(*running);
          SubmitOutcome steered = co_await steer(*running, SubmitSituation::lastSteer);
          co_return steered;
        }
        SubmitOutcome queued = co_await queue(storedOwnerKind());
        co_return queued;
      }
    }
    std::rethrow_exception(failure);
  }
};

Task<CodexSubmissionQueue::SubmitOutcome> CodexSubmissionQueue::submit(
    std::optional<std::string> threadID, std::string folder, Json input, Uuid clientMessageID,
    std::optional<std::string> title, std::optional<CodexConfigEdit> edit, std::optional<std::string> defaultModel) {
  loop_.checkCurrent();
  const std::weak_ptr<CodexSubmissionQueue> weak = weak_from_this();
  std::shared_ptr<CodexRPCTransport> transport = co_await link_.ensureConnection();

  if (isNonEmpty(threadID)) {
    SubmitRun run{.weak = weak,
                  .transport = transport,
                  .threadID = *threadID,
                  .folder = folder,
                  .input = std::move(input),
                  .clientMessageID = clientMessageID};
    bool subscribed = false;
    std::optional<std::string> running;
    {
      const auto self = run.owner();
      CodexThreadState& stored = run.state(*self);
      stored.rememberSubmittedClientID(clientMessageID);
      subscribed = stored.subscribed;
      if (isNonEmpty(stored.activeTurnID)) running = stored.activeTurnID;
    }
    if (subscribed && running) {
      SubmitOutcome steered = co_await run.steer(*running, SubmitSituation::firstSteer);
      co_return steered;
    }
    if (subscribed) {
      SubmitOutcome started = co_await run.start();
      co_return started;
    }
    SubmitOutcome resumed = co_await run.resume();
    co_return resumed;
  }

  // A new thread. Its failures reach the caller as they are.
  RPCObject startParams = threadStartParams(folder, edit);
  RPCObject started = co_await transport->call("thread/start", std::move(startParams));
  const std::string newThreadID = answeredObjectID(started.value, "thread").value_or("");
  if (newThreadID.empty()) throw StudioCLIError(-1, "Couldn't create a chat.");

  const std::string trimmedTitle(Unicode::trimWhitespaceAndNewlines(title.value_or("")));
  if (!trimmedTitle.empty()) {
    try {
      RPCObject params = CodexRequestParams::threadName(
          newThreadID, Unicode::prefixOfGraphemes(trimmedTitle, submitThreadNameGraphemes));
      co_await transport->call("thread/name/set", std::move(params));
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& failure) {
      // The thread keeps the name Codex gave it.
      submitLog().warning("naming thread " + newThreadID + " failed: " + failure.what());
    }
  }

  RPCObject firstTurn;
  {
    const auto self = weak.lock();
    if (!self) throw Cancelled();
    CodexThreadState& stored = self->threads_.state(newThreadID, folder);
    stored.subscribed = true;
    stored.ownerKind = "ours";
    stored.settings = CodexAnswerReaders::parseLiveSettings(started.value, stored.settings, folder, "ours");
    CodexAnswerReaders::applyConfigEdit(edit, stored.settings);
    stored.pendingClientMessageID = clientMessageID;
    stored.rememberSubmittedClientID(clientMessageID);
    ChatThreadLiveSettings settings = stored.settings;
    firstTurn = firstTurnParams(newThreadID, folder, input, clientMessageID, edit, settings, defaultModel);
    self->emit(CodexBrokerEvents::SettingsUpdated{newThreadID, std::move(settings)});
  }

  RPCObject answer = co_await transport->call("turn/start", std::move(firstTurn));
  std::optional<std::string> turnID = answeredObjectID(answer.value, "turn");
  const auto self = weak.lock();
  if (!self) throw Cancelled();
  if (isNonEmpty(turnID)) self->link_.beginTurn(newThreadID, *turnID, clientMessageID);
  co_return SubmitOutcome{.threadID = newThreadID,
                          .turnID = std::move(turnID),
                          .queued = false,
                          .forkedFrom = std::nullopt,
                          .settings = self->threads_.liveSettings(newThreadID)};
}

}  // namespace hx
