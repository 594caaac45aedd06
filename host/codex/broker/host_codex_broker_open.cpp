// What the chat host asks of the broker for a room's thread besides full
// submissions: attaching the thread when the room opens, a plain text,
// stopping the running turn, and reading the whole history.

#include <exception>
#include <memory>
#include <utility>

#include "core/base/platform_file_error.h"
#include "core/codec/lenient_reader.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/rpc/codex_request_params.h"
#include "host/codex/rpc/studio_errors.h"
#include "host/codex/shared/codex_shared_server_paths.h"
#include "platform/runtime/off_loop.h"

namespace hx {
namespace {

using TransportPtr = std::shared_ptr<CodexRPCTransport>;

RPCObject historyReadParams(const std::string& threadID) {
  RPCObject params = CodexRequestParams::thread(threadID);
  params.value["includeTurns"] = true;
  return params;
}

// The "goal" object of a "thread/goal/get" answer.
struct GoalReading {
  std::optional<std::string> objective;
  std::optional<std::string> status;
};

std::optional<GoalReading> readGoal(const RPCObject& answer) {
  const Json* goal = LenientReader(answer.value).object({"goal"});
  if (goal == nullptr) return std::nullopt;
  const LenientReader fields(*goal);
  GoalReading reading;
  if (const std::string* objective = fields.string({"objective"})) reading.objective = *objective;
  if (const std::string* status = fields.string({"status"})) reading.status = *status;
  return reading;
}

}  // namespace

Task<HostCodexBroker::OpenedThread> HostCodexBroker::openThread(std::string threadID, std::string folder) {
  loop_.checkCurrent();
  co_await queue_->refreshQueue(threadID);
  threadState(threadID, folder);

  TransportPtr transport;
  try {
    transport = co_await ensureConnection();
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    log_.debug("opening thread " + threadID + " without a connection: " + error.what());
  }

  co_await subscriptions_->followOpenedThread(threadID, folder, transport);

  if (transport && !threadState(threadID, folder).settings.goalText) {
    std::optional<GoalReading> goal;
    try {
      const RPCObject answer = co_await transport->call("thread/goal/get", CodexRequestParams::thread(threadID));
      goal = readGoal(answer);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& error) {
      log_.debug("reading the goal of thread " + threadID + " failed: " + error.what());
    }
    if (goal) {
      ThreadState& state = threadState(threadID, folder);
      state.settings.goalText = goal->objective;
      state.settings.goalStatus = goal->status;
    }
  }

  OpenedThread opened;
  if (const ThreadState* state = threads_.find(threadID)) opened.settings = state->settings;
  opened.queue = visibleQueue(threadID);
  co_return opened;
}

Task<void> HostCodexBroker::sendMessage(std::string threadID, std::optional<std::string> turnID, std::string text,
                                        Uuid clientMessageID) {
  loop_.checkCurrent();
  // The device saw a turn running that the broker has not heard of yet: the
  // text steers that turn rather than starting another.
  if (ThreadState* state = threads_.find(threadID);
      turnID && !turnID->empty() && state != nullptr && state->subscribed && !state->activeTurnID) {
    state->activeTurnID = turnID;
  }
  const ThreadState* state = threads_.find(threadID);
  const std::string folder = state != nullptr && state->cwd ? *state->cwd
                                                            : CodexSharedServerPaths::userHomeFolder().string();
  Task<SubmitOutcome> submitting = submit(threadID, folder, CodexRequestParams::textInput(text), clientMessageID, std::nullopt,
                                          std::nullopt, std::nullopt);
  co_await std::move(submitting);
}

Task<void> HostCodexBroker::interruptTurn(std::string threadID, std::optional<std::string> turnID) {
  loop_.checkCurrent();
  const TransportPtr transport = co_await ensureConnection();
  std::optional<std::string> turn = turnID && !turnID->empty() ? turnID : std::nullopt;
  if (!turn) {
    if (const ThreadState* state = threads_.find(threadID); state != nullptr && state->activeTurnID &&
                                                             !state->activeTurnID->empty()) {
      turn = state->activeTurnID;
    }
  }
  // Codex requires the turn: without one known here, ask which one runs.
  if (!turn) turn = co_await CodexAnswerReaders::fetchRunningTurnID(threadID, transport);
  if (!turn) co_return;
  co_await transport->call("turn/interrupt", CodexRequestParams::turnInterrupt(threadID, *turn));
}

Task<StudioCLIThreadSnapshot> HostCodexBroker::readThreadHistory(std::string threadID, bool includeChanges) {
  loop_.checkCurrent();
  const TransportPtr transport = co_await ensureConnection();

  // The read and the time limit race for one answer; the loser's outcome is
  // dropped. The transport cannot cancel a call, so an abandoned read keeps
  // waiting in its own task until the server answers or the transport ends.
  Completion<RPCObject> answer;
  RPCObject params = historyReadParams(threadID);
  spawn(loop_, "codex thread history read", [transport, answer, params]() mutable -> Task<void> {
    try {
      answer.resolve(co_await transport->call("thread/read", params));
    } catch (...) {
      answer.fail(std::current_exception());
    }
  });
  Timer limit = loop_.runAfter(kHistoryReadLimit, [answer]() mutable {
    answer.fail(StudioCLIError(-1, "Timed out reading chat history"));
  });
  const RPCObject result = co_await answer;
  limit.cancel();

  const Json* thread = LenientReader(result.value).object({"thread"});
  if (thread == nullptr) {
    throw PlatformFileError(PlatformFileError::Code::fileReadCorruptFile,
                            "the history read of thread " + threadID + " has no thread object");
  }
  // Long threads take a while to parse: off the loop.
  auto parse = [thread = *thread, threadID, includeChanges] {
    return StudioCLIThreadSnapshot::parse(thread, threadID, true, includeChanges,
                                          StudioCLI::withDefaultHistorySources({}));
  };
  Task<StudioCLIThreadSnapshot> parsing = offLoop(std::move(parse));
  co_return co_await std::move(parsing);
}

}  // namespace hx
