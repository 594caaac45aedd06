// The chat commands a device gives by name: plan mode, the thread's goal,
// compaction, fork and take-over, a side question in a temporary fork, and a
// code review. Success shows in broker events; failure is thrown with the
// text the device shows.
//
// Every request is a wait at which other broker work runs: thread state is
// looked up afresh after each one and written back at once.

#include <exception>
#include <memory>
#include <utility>

#include "core/base/error_text.h"
#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/rpc/codex_request_params.h"
#include "host/codex/rpc/codex_value_readers.h"
#include "host/codex/rpc/studio_errors.h"

namespace hx {
namespace {

using TransportPtr = std::shared_ptr<CodexRPCTransport>;
using Command = ChatSlashActionRequest::Command;

// Params built outside the coroutines: GCC 12 mishandles braced JSON there.
RPCObject forkParams(const std::string& threadID, bool attachToSource) {
  RPCObject params = CodexRequestParams::resumeWithoutTurns(threadID);
  if (attachToSource) params.value["attachToSource"] = true;
  return params;
}

RPCObject goalSetParams(const std::string& threadID, const std::string& objective) {
  RPCObject params = CodexRequestParams::thread(threadID);
  params.value["origin"] = "user";
  params.value["objective"] = objective;
  params.value["status"] = "active";
  return params;
}

RPCObject goalClearParams(const std::string& threadID) {
  RPCObject params = CodexRequestParams::thread(threadID);
  params.value["origin"] = "user";
  return params;
}

RPCObject sideTurnParams(const std::string& sideThreadID, const std::string& question) {
  RPCObject params = CodexRequestParams::thread(sideThreadID);
  params.value["input"] = CodexRequestParams::textInput(question);
  params.value["clientUserMessageId"] = Uuid::random().toString();
  return params;
}

RPCObject reviewParams(const std::string& threadID, const ChatSlashActionRequest::ReviewTarget& target) {
  using Kind = ChatSlashActionRequest::ReviewTarget::Kind;
  Json json = Json::object();
  switch (target.kind) {
    case Kind::baseBranch:
      json["type"] = "baseBranch";
      json["branch"] = target.text;
      break;
    case Kind::custom:
      json["type"] = "custom";
      json["instructions"] = target.text;
      break;
    case Kind::uncommittedChanges:
      json["type"] = "uncommittedChanges";
      break;
  }
  RPCObject params = CodexRequestParams::thread(threadID);
  params.value["target"] = std::move(json);
  return params;
}

// The new thread of a "thread/fork" answer: "thread" → "id", not empty.
std::optional<std::string> forkedThreadID(const RPCObject& answer) {
  std::optional<std::string> id = answeredObjectID(answer.value, "thread");
  if (id && id->empty()) return std::nullopt;
  return id;
}

[[noreturn]] void refuse(const char* text) { throw StudioCLIError(-1, text); }

}  // namespace

Task<void> HostCodexBroker::runCommand(std::optional<std::string> threadID, std::string folder,
                                       ChatSlashActionRequest request, std::optional<std::string> defaultModel) {
  loop_.checkCurrent();
  const TransportPtr transport = co_await ensureConnection();
  const bool hasThread = threadID && !threadID->empty();
  const std::string thread = hasThread ? *threadID : std::string();
  const std::string argument(
      request.argument ? Unicode::trimWhitespaceAndNewlines(*request.argument) : std::string_view());

  switch (request.command) {
    case Command::plan: {
      if (!hasThread) refuse("Send a message first.");
      const ThreadState* state = threads_.find(thread);
      const bool planNow = state != nullptr && state->settings.isPlanMode();
      const std::string mode = request.turnsPlanModeOn(planNow) ? "plan" : "default";
      CodexConfigEdit edit;
      edit.collaborationMode = mode;
      edit.threadScoped = true;
      co_await updateThreadSettings(thread, folder, std::move(edit), defaultModel);
      emit(Notice{.threadID = thread, .text = mode == "plan" ? "Plan mode on." : "Plan mode off."});
      co_return;
    }

    case Command::goalSet: {
      if (!hasThread) refuse("Open a chat first.");
      if (argument.empty()) refuse("Add a goal.");
      co_await transport->call("thread/goal/set", goalSetParams(thread, argument));
      ThreadState& state = threadState(thread, folder);
      state.settings.goalText = argument;
      state.settings.goalStatus = "active";
      emit(SettingsUpdated{.threadID = thread, .settings = state.settings});
      co_return;
    }

    case Command::goalClear: {
      if (!hasThread) co_return;
      co_await transport->call("thread/goal/clear", goalClearParams(thread));
      ThreadState& state = threadState(thread, folder);
      state.settings.goalText.reset();
      state.settings.goalStatus.reset();
      emit(SettingsUpdated{.threadID = thread, .settings = state.settings});
      co_return;
    }

    case Command::compact: {
      if (!hasThread) refuse("No chat to compact.");
      // A thread not followed here is subscribed for the length of the
      // command: Codex compacts only a loaded thread.
      bool subscribedHere = false;
      if (const ThreadState* state = threads_.find(thread); state == nullptr || !state->subscribed) {
        const RPCObject resumed = co_await transport->call("thread/resume", CodexRequestParams::resumeWithoutTurns(thread));
        ThreadState& fresh = threadState(thread, folder);
        fresh.subscribed = true;
        fresh.settings = CodexAnswerReaders::parseLiveSettings(resumed.value, fresh.settings, folder, std::string("ours"));
        subscribedHere = true;
      }
      std::exception_ptr failure;
      try {
        co_await transport->call("thread/compact/start", CodexRequestParams::thread(thread));
      } catch (const Cancelled&) {
        throw;
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        if (subscribedHere) co_await subscriptions_->unsubscribeThread(thread);
        std::rethrow_exception(failure);
      }
      if (subscribedHere) {
        const ThreadState* state = threads_.find(thread);
        if (state != nullptr && !state->activeTurnID)
          co_await subscriptions_->unsubscribeThread(thread);
      }
      emit(Notice{.threadID = thread, .text = "Compacting\u2026"});
      co_return;
    }

    case Command::fork:
    case Command::takeover: {
      if (!hasThread) refuse("No chat to fork.");
      const RPCObject forked = co_await transport->call("thread/fork", forkParams(thread, false));
      const std::optional<std::string> newThread = forkedThreadID(forked);
      if (!newThread) refuse("Couldn't fork chat.");
      subscriptions_->stopRolloutWatcher(thread);
      {
        ThreadState& state = threadState(*newThread, folder);
        state.subscribed = false;
        state.ownerKind = "ours";
        state.settings = CodexAnswerReaders::parseLiveSettings(forked.value, state.settings, folder, std::string("ours"));
      }
      // The fork is followed through its file until a room retains it.
      try {
        co_await transport->call("thread/unsubscribe", CodexRequestParams::thread(*newThread));
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception& error) {
        log_.debug("unsubscribing forked thread " + *newThread + " failed: " + error.what());
      }
      subscriptions_->startRolloutWatcher(*newThread);
      const ThreadState* state = threads_.find(*newThread);
      emit(ThreadBound{.oldThreadID = thread,
                       .newThreadID = *newThread,
                       .cwd = folder,
                       .notice = "Chat forked.",
                       .settings = state != nullptr ? std::optional(state->settings) : std::nullopt});
      co_return;
    }

    case Command::side: {
      if (!hasThread) refuse("Open a chat first.");
      if (argument.empty()) refuse("Add a question.");
      const RPCObject forked = co_await transport->call("thread/fork", forkParams(thread, true));
      const std::optional<std::string> sideThread = forkedThreadID(forked);
      if (!sideThread) refuse("Couldn't open side chat.");
      SideChatState side{.parentThreadID = thread,
                         .sideThreadID = *sideThread,
                         .question = argument,
                         .answer = {},
                         .trace = std::nullopt,
                         .activeTurnID = std::nullopt,
                         .isStreaming = true};
      threads_.sideChats().insert_or_assign(*sideThread, side);
      items_.emitSideReply(side);

      RPCObject started;
      std::exception_ptr failure;
      try {
        started = co_await transport->call("turn/start", sideTurnParams(*sideThread, argument));
      } catch (const Cancelled&) {
        throw;
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) {
        const std::optional<std::string> turn = answeredObjectID(started.value, "turn");
        CodexThreadRegistry::SideChats& sides = threads_.sideChats();
        if (const auto found = sides.find(*sideThread); turn && found != sides.end()) {
          found->second.activeTurnID = turn;
        }
        co_return;
      }
      // A side question that cannot start is answered with its failure, not
      // thrown: the device shows it in the side chat.
      threads_.sideChats().erase(*sideThread);
      try {
        co_await transport->call("thread/unsubscribe", CodexRequestParams::thread(*sideThread));
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception&) {
      }
      emit(SideReply{.parentThreadID = thread,
                     .reply = ChatSideChatReply{.parentThreadID = thread,
                                                .sideThreadID = *sideThread,
                                                .question = argument,
                                                .answer = {},
                                                .trace = std::nullopt,
                                                .isStreaming = false,
                                                .error = errorText(failure, "Unknown error")}});
      co_return;
    }

    case Command::review: {
      if (!hasThread) refuse("Open a chat first.");
      RPCObject target = reviewParams(thread, request.reviewTarget());
      const RPCObject resumed = co_await transport->call("thread/resume", CodexRequestParams::resumeWithoutTurns(thread));
      {
        ThreadState& state = threadState(thread, folder);
        state.subscribed = true;
        state.ownerKind = "ours";
        state.settings = CodexAnswerReaders::parseLiveSettings(resumed.value, state.settings, folder, std::string("ours"));
      }
      co_await transport->call("review/start", std::move(target));
      co_return;
    }

    case Command::createWorktree:
      co_return;
  }
}

}  // namespace hx
