// One message delivered through the per-job client: thread, turn, the turn
// followed to its end, and the reply; or, for a thread another Codex client
// holds, the hand-over to the thread's server-side queue. Every failure ends
// as a result whose text the user can be shown as it is.

#include <algorithm>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/error_text.h"
#include "core/base/platform_file_error.h"
#include "core/codec/json_codec.h"
#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"
#include "core/git/chat_patch.h"
#include "host/codex/cli/codex_model_config.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/rpc/codex_request_params.h"
#include "host/codex/rpc/codex_value_readers.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

using Conflict = StudioWriterConflict::Kind;

constexpr std::string_view kQueuedStatus = "Message sent. Reply will appear here.";
constexpr std::string_view kUnfinishedTurnText = "Codex didn't finish. Check model or sign-in.";
const Logger& deliveryLog() {
  static const Logger log("codex-delivery");
  return log;
}

constexpr std::string_view kUnreachableText = "Couldn't reach Codex. Check CLI and sign-in.";

Json deliveryFileItem(const char* type, const std::string& path) {
  Json item = Json::object();
  item["type"] = type;
  item["path"] = path;
  return item;
}

[[noreturn]] void readFailed(const std::string& detail) {
  throw PlatformFileError(PlatformFileError::Code::fileReadUnknown, detail);
}

const std::string* deliveryString(const Json& object, std::string_view key) {
  return LenientReader(object).string({key});
}

// The thread parameters: the Codex configuration's access and approval
// when it was read, else a writable workspace without approvals.
Json deliveryThreadParams(const StudioCLI::Delivery& delivery, const std::optional<Json>& configuration,
                          const std::optional<std::string>& model, const std::optional<std::string>& effort) {
  Json params = Json::object();
  params["cwd"] = delivery.cwd.string();
  params["threadSource"] = "user";
  params["developerInstructions"] = "Talk to the user through " + delivery.channelName +
                                    ". Use request_user_input with short numbered choices when a decision is needed.";
  if (configuration) {
    if (const std::string* permissions = deliveryString(*configuration, "default_permissions")) {
      params["permissions"] = *permissions;
    } else if (const std::string* sandbox = deliveryString(*configuration, "sandbox_mode")) {
      params["sandbox"] = *sandbox;
    }
    if (const auto policy = configuration->find("approval_policy");
        policy != configuration->end() && !policy->is_null()) {
      params["approvalPolicy"] = *policy;
    }
  } else {
    params["approvalPolicy"] = "never";
    params["sandbox"] = "workspace-write";
  }
  if (model) params["model"] = *model;
  if (effort && !effort->empty()) {
    Json config = Json::object();
    config["model_reasoning_effort"] = *effort;
    params["config"] = std::move(config);
  }
  return params;
}

RPCObject deliveryResumeParams(Json threadParams, const std::string& threadID) {
  threadParams.erase("threadSource");
  threadParams["threadId"] = threadID;
  return RPCObject(std::move(threadParams));
}

RPCObject deliveryQueueListParams(const std::string& threadID) {
  Json params = Json::object();
  params["threadId"] = threadID;
  params["limit"] = 1;
  return RPCObject(std::move(params));
}

RPCObject deliveryNameParams(const std::string& threadID, const std::string& name) {
  Json params = Json::object();
  params["threadId"] = threadID;
  params["name"] = name;
  return RPCObject(std::move(params));
}

// "effort" goes only with a value: the app-server refuses an empty one.
RPCObject deliveryTurnParams(const std::string& threadID, const Json& input, const std::optional<Uuid>& messageID,
                             const std::optional<std::string>& model, const std::optional<std::string>& effort) {
  Json params = Json::object();
  params["threadId"] = threadID;
  params["input"] = input;
  if (messageID) params["clientUserMessageId"] = messageID->toString();
  if (model) params["model"] = *model;
  if (effort && !effort->empty()) params["effort"] = *effort;
  return RPCObject(std::move(params));
}

bool queueHoldsAnEntry(const RPCObject& answer) {
  const Json* data = LenientReader(answer.value).arrayOfObjects({"data"});
  return data != nullptr && !data->empty();
}

// The thread id of a "thread/start" or "thread/resume" answer; it must be a
// UUID.
std::string answeredThreadID(const RPCObject& answer) {
  std::optional<std::string> id = answeredObjectID(answer.value, "thread");
  if (!id || !Uuid::parse(*id)) readFailed("a Codex thread answer has no thread with a UUID id");
  return std::move(*id);
}

std::string answeredTurnID(const RPCObject& answer) {
  std::optional<std::string> id = answeredObjectID(answer.value, "turn");
  if (!id) readFailed("a Codex turn/start answer has no turn id");
  return std::move(*id);
}

// What a failed "thread/resume" means to the delivery.
enum class ResumeRefusal { none, missingThread, activeWriter, other };

struct ResumeAttempt {
  std::optional<RPCObject> answer;
  ResumeRefusal refusal = ResumeRefusal::none;
  std::exception_ptr failure;
};

Task<ResumeAttempt> tryResume(StudioCLI& client, RPCObject params) {
  ResumeAttempt attempt;
  try {
    attempt.answer = co_await client.call("thread/resume", std::move(params));
    co_return attempt;
  } catch (const StudioCLIError& error) {
    attempt.failure = std::current_exception();
    if (StudioErrors::isMissingThreadError(error.code(), error.message())) {
      attempt.refusal = ResumeRefusal::missingThread;
    } else if (StudioErrors::isActiveWriterError(error.code(), error.message())) {
      attempt.refusal = ResumeRefusal::activeWriter;
    } else {
      attempt.refusal = ResumeRefusal::other;
    }
  }
  co_return attempt;
}

bool sameIDs(const Json& params, const std::string& threadID, const std::string& turnID) {
  const std::string* thread = deliveryString(params, "threadId");
  const std::string* turn = deliveryString(params, "turnId");
  return thread != nullptr && *thread == threadID && turn != nullptr && *turn == turnID;
}

// Parse errors pass as they are; a value that is not an object is a
// malformed response.
Json parseTurnLine(const std::string& line) {
  Json message = parseJson(line);
  if (!message.is_object()) {
    throw PlatformFileError(PlatformFileError::Code::fileReadCorruptFile, "a Codex app-server line is not an object");
  }
  return message;
}

// The state the steps share.
struct DeliveryRun {
  StudioCLI& client;
  StudioCLI::Delivery& delivery;
  StudioCLIResult& result;
  Json input;
  RPCObject resumeParams;
};

Task<void> handOverToQueue(DeliveryRun& run) {
  StudioCLI::Delivery& delivery = run.delivery;
  const StudioDesktopDelivery handed = co_await run.client.submitToServerQueue(
      *delivery.desktopContinuation, *delivery.threadID, delivery.cwd, run.input);
  run.result.desktopDelivery = handed;
  const auto* submitted = std::get_if<StudioDesktopDelivery::Submitted>(&handed.value);
  if (submitted == nullptr) co_return;
  if (delivery.onStatus) {
    Task<void> told = delivery.onStatus(std::string(kQueuedStatus));
    co_await std::move(told);
  }
  try {
    co_await run.client.awaitQueuedTurn(submitted->queueID, *delivery.desktopContinuation, run.resumeParams,
                                        delivery.onApproval, delivery.onQuestions);
  } catch (const std::exception&) {
    // The message is in the queue either way; the wait only followed it.
  }
}

// Reads the turn's lines until it completes; fills in the reply.
Task<void> followTurn(DeliveryRun& run, const std::string& threadID, const std::string& turnID) {
  StudioCLI::Delivery& delivery = run.delivery;
  std::string reply;
  std::int64_t revision = 0;
  for (;;) {
    const std::string line = co_await run.client.nextLine();
    const Json message = parseTurnLine(line);
    const Json* found = LenientReader(message).object({"params"});
    const Json params = found != nullptr ? *found : Json::object();
    const std::string* method = deliveryString(message, "method");
    const bool hasID = message.contains("id");
    if (hasID && message.contains("method")) {
      co_await run.client.answerServerRequest(RPCObject(message), threadID, turnID, delivery.onApproval,
                                              delivery.onQuestions);
      continue;
    }
    if (hasID || method == nullptr) continue;

    if (*method == "turn/diff/updated") {
      const std::string* diff = deliveryString(params, "diff");
      if (!sameIDs(params, threadID, turnID) || !delivery.followCodex || diff == nullptr) continue;
      const StudioTurnPatch patch{.text = ChatPatch::truncatedForPreview(*diff), .revision = ++revision};
      try {
        StudioTurnPatch::save(Folders::forCurrentUser().data, threadID, turnID, patch);
      } catch (const std::exception&) {
        // The turn goes on; only the history view misses this revision.
      }
      if (delivery.onTurnChange) {
        Task<void> told = delivery.onTurnChange(threadID, turnID, patch);
        co_await std::move(told);
      }
    } else if (*method == "item/completed") {
      const Json* item = LenientReader(params).object({"item"});
      if (!sameIDs(params, threadID, turnID) || item == nullptr) continue;
      const std::string* type = deliveryString(*item, "type");
      const std::string* text = deliveryString(*item, "text");
      if (type == nullptr || *type != "agentMessage" || text == nullptr) continue;
      const std::string* phase = deliveryString(*item, "phase");
      if (phase != nullptr && *phase == "commentary") continue;
      reply = Unicode::prefixOfGraphemes(*text, StudioCLI::kReplyCharacters);
    } else if (*method == "turn/completed") {
      const std::string* thread = deliveryString(params, "threadId");
      const Json* turn = LenientReader(params).object({"turn"});
      const std::string* id = turn != nullptr ? deliveryString(*turn, "id") : nullptr;
      if (thread == nullptr || *thread != threadID || id == nullptr || *id != turnID) continue;
      const std::string* status = deliveryString(*turn, "status");
      run.result.success = status != nullptr && *status == "completed";
      run.result.text = run.result.success ? reply : std::string(kUnfinishedTurnText);
      co_return;
    }
  }
}

Task<void> deliver(DeliveryRun& run) {
  StudioCLI& client = run.client;
  StudioCLI::Delivery& delivery = run.delivery;
  StudioCLIResult& result = run.result;
  const CodexModelConfig::Call call = [&client](std::string method, RPCObject params) {
    return client.call(std::move(method), std::move(params));
  };

  if (delivery.desktopContinuation) {
    bool listed = false;
    try {
      const auto& receipts = delivery.desktopContinuation->receipts;
      if (!receipts) throw StudioWriterConflict(Conflict::unavailable);
      listed = receipts->contains(delivery.desktopContinuation->messageID);
    } catch (const std::exception&) {
      throw StudioWriterConflict(Conflict::unavailable);
    }
    if (listed) {
      result.thread = delivery.threadID;
      result.desktopDelivery = StudioDesktopDelivery::recorded();
      co_return;
    }
  }

  co_await client.initialize();

  std::optional<Json> configuration;
  if (delivery.followCodex || delivery.desktopContinuation) {
    CodexModelConfig::ConfigRead read = co_await CodexModelConfig::readConfig(call, delivery.cwd);
    configuration = std::move(read.configuration);
  }
  std::optional<std::string> model = delivery.model;
  std::optional<std::string> effort = delivery.effort;
  if (delivery.followCodex) {
    const std::string* configuredModel = deliveryString(*configuration, "model");
    const std::string* configuredEffort = deliveryString(*configuration, "model_reasoning_effort");
    model = configuredModel != nullptr ? std::optional(*configuredModel) : std::nullopt;
    effort = configuredEffort != nullptr ? std::optional(*configuredEffort) : std::nullopt;
  }
  const Json threadParams = deliveryThreadParams(delivery, configuration, model, effort);

  std::optional<CodexModelOption> option;
  if (!delivery.imagePaths.empty() || !delivery.audioPaths.empty()) {
    const std::vector<CodexModelOption> models = co_await CodexModelConfig::listModels(call);
    option = modelOption(model, models);
    if (!option) option = defaultModelOption(models);
  }
  run.input = StudioCLI::deliveryInput(delivery.text, delivery.imagePaths, delivery.audioPaths, option);

  RPCObject threadAnswer;
  bool resumed = false;
  if (!delivery.threadID) {
    threadAnswer = co_await client.call("thread/start", RPCObject(threadParams));
  } else {
    const std::string& threadID = *delivery.threadID;
    if (delivery.desktopContinuation) {
      bool waiting = false;
      try {
        waiting = queueHoldsAnEntry(co_await client.call("thread/queue/list", deliveryQueueListParams(threadID)));
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception&) {
        // Whether something waits is only a courtesy check.
      }
      if (waiting) throw StudioWriterConflict(Conflict::waiting);
    }
    run.resumeParams = deliveryResumeParams(threadParams, threadID);
    ResumeAttempt attempt = co_await tryResume(client, run.resumeParams);
    if (attempt.refusal == ResumeRefusal::missingThread) {
      if (delivery.desktopContinuation) throw StudioWriterConflict(Conflict::missing);
      threadAnswer = co_await client.call("thread/start", RPCObject(threadParams));
    } else if (attempt.refusal == ResumeRefusal::activeWriter) {
      result.thread = threadID;
      const Conflict newest = co_await client.latestTurnConflict(threadID);
      if (newest == Conflict::unfinished || newest == Conflict::unknown) throw StudioWriterConflict(newest);
      // The other writer may be letting go of a finished turn: once more.
      EventLoop& loop = co_await currentLoop();
      co_await sleepFor(loop, StudioCLI::kWriterReleasePause);
      ResumeAttempt again = co_await tryResume(client, run.resumeParams);
      if (again.refusal == ResumeRefusal::activeWriter) {
        if (!delivery.desktopContinuation) throw StudioWriterConflict(newest);
        co_await handOverToQueue(run);
        co_return;
      }
      if (again.failure) std::rethrow_exception(again.failure);
      threadAnswer = std::move(*again.answer);
      resumed = true;
    } else if (attempt.failure) {
      std::rethrow_exception(attempt.failure);
    } else {
      threadAnswer = std::move(*attempt.answer);
      resumed = true;
    }
  }

  const std::string threadID = answeredThreadID(threadAnswer);
  if (delivery.threadID && delivery.desktopContinuation &&
      Unicode::lowercased(threadID) != Unicode::lowercased(*delivery.threadID)) {
    throw StudioWriterConflict(Conflict::missing);
  }
  result.thread = threadID;

  if (!resumed && delivery.threadName && !delivery.threadName->empty()) {
    try {
      co_await client.call("thread/name/set", deliveryNameParams(threadID, *delivery.threadName));
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
      // An unnamed thread still takes the message.
    }
  }

  std::optional<Uuid> messageID = delivery.clientMessageID;
  if (!messageID && delivery.desktopContinuation) messageID = delivery.desktopContinuation->messageID;
  const RPCObject started =
      co_await client.call("turn/start", deliveryTurnParams(threadID, run.input, messageID, model, effort));
  const std::string turnID = answeredTurnID(started);
  result.turnID = turnID;
  if (delivery.onTurnStarted) {
    Task<void> told = delivery.onTurnStarted(threadID, turnID);
    co_await std::move(told);
  }

  co_await followTurn(run, threadID, turnID);
}

}  // namespace

Json StudioCLI::deliveryInput(const std::string& text, const std::vector<std::string>& imagePaths,
                              const std::vector<std::string>& audioPaths,
                              const std::optional<CodexModelOption>& model) {
  Json input = Json::array();
  if (!Unicode::trimWhitespaceAndNewlines(text).empty()) input.push_back(CodexRequestParams::textItem(text));
  std::vector<std::string> unsupported;
  for (const std::string& path : imagePaths) {
    if (!model || model->acceptsImages()) {
      input.push_back(deliveryFileItem("localImage", path));
    } else {
      unsupported.push_back(path);
    }
  }
  for (const std::string& path : audioPaths) {
    const bool acceptsAudio = model && model->inputModalities &&
                              std::ranges::find(*model->inputModalities, "audio") != model->inputModalities->end();
    if (acceptsAudio) {
      input.push_back(deliveryFileItem("localAudio", path));
    } else {
      unsupported.push_back(path);
    }
  }
  if (!unsupported.empty()) {
    std::string note = "User uploaded these files:";
    for (const std::string& path : unsupported) note += "\n- " + path;
    input.push_back(CodexRequestParams::textItem(note));
  }
  if (input.empty()) input.push_back(CodexRequestParams::textItem("Please look at the attached files."));
  return input;
}

StudioCLIResult StudioCLI::failedDelivery(StudioCLIResult result, const std::exception_ptr& failure) {
  result.success = false;
  result.desktopBusy = false;
  try {
    std::rethrow_exception(failure);
  } catch (const StudioWriterConflict& conflict) {
    result.desktopBusy = true;
    result.text = conflict.what();
  } catch (const StudioCLIError& error) {
    result.text = "Codex declined: " + Unicode::prefixOfGraphemes(error.message(), kDeclinedCharacters);
  } catch (...) {
    result.text = std::string(kUnreachableText);
  }
  return result;
}

Task<StudioCLIResult> StudioCLI::deliverMessage(Delivery delivery) {
  StudioCLIResult result;
  DeliveryRun run{.client = *this, .delivery = delivery, .result = result, .input = Json::array(), .resumeParams = {}};
  std::exception_ptr failure;
  try {
    co_await deliver(run);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    deliveryLog().info("delivering a message to thread " + delivery.threadID.value_or("(new)") +
                       " failed: " + errorText(failure, "unknown error"));
    co_return failedDelivery(std::move(result), failure);
  }
  co_return result;
}

}  // namespace hx
