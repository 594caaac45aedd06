// Hand-over of a message to a thread's server-side queue, for a thread that
// another writer (the Codex desktop app) holds: the checks and the add, then
// the wait that takes the thread over once the other writer lets go, starts
// the queued submission and follows its turn.

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "host/codex/cli/studio_cli.h"

namespace hx {
namespace {

using HandOverConflict = StudioWriterConflict::Kind;

// Any member of another JSON type than asked for counts as absent.
const std::string* handOverString(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

const Json* handOverObject(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// A list of objects only; anything else is none.
const Json* handOverObjectList(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return nullptr;
  if (!std::all_of(it->begin(), it->end(), [](const Json& e) { return e.is_object(); })) return nullptr;
  return &*it;
}

// The folder as Codex and the delivery compare it: links resolved where the
// path exists, "." and ".." and repeated or trailing slashes removed.
std::string standardizedFolder(const std::filesystem::path& folder) {
  std::filesystem::path path = folder.lexically_normal();
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) path = resolved;
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

RPCObject handOverReadParams(const std::string& threadID) {
  RPCObject params;
  params.value["threadId"] = threadID;
  params.value["includeTurns"] = false;
  return params;
}

RPCObject handOverListParams(const std::string& threadID, int limit) {
  RPCObject params;
  params.value["threadId"] = threadID;
  params.value["limit"] = limit;
  return params;
}

RPCObject handOverAddParams(const std::string& threadID, const Json& input, const std::string& messageID) {
  RPCObject params;
  params.value["threadId"] = threadID;
  params.value["input"] = input;
  params.value["clientUserMessageId"] = messageID;
  return params;
}

RPCObject handOverStartParams(const std::string& threadID, const std::string& queueID) {
  RPCObject params;
  params.value["threadId"] = threadID;
  params.value["queuedSubmissionId"] = queueID;
  return params;
}

RPCObject turnPollParams(const std::string& threadID, bool turnKnown) {
  RPCObject params;
  params.value["threadId"] = threadID;
  params.value["sortDirection"] = "desc";
  params.value["limit"] = 4;
  params.value["itemsView"] = turnKnown ? "notLoaded" : "summary";
  return params;
}

// Whether the queue holds exactly this submission of this message.
bool queueHoldsOnly(const Json& result, const std::string& queueID, const std::string& messageID) {
  const Json* data = handOverObjectList(result, "data");
  if (data == nullptr || data->size() != 1) return false;
  const std::string* id = handOverString(data->front(), "id");
  const std::string* client = handOverString(data->front(), "clientUserMessageId");
  return id != nullptr && *id == queueID && client != nullptr && *client == messageID;
}

bool holdsUserMessage(const Json& turn, const std::string& messageID) {
  const Json* items = handOverObjectList(turn, "items");
  if (items == nullptr) return false;
  return std::any_of(items->begin(), items->end(), [&](const Json& item) {
    const std::string* type = handOverString(item, "type");
    const std::string* client = handOverString(item, "clientId");
    return type != nullptr && *type == "userMessage" && client != nullptr && *client == messageID;
  });
}

// The polled turn of the queued message: by id once known, else by the
// message's client id among its items.
const Json* findQueuedTurn(const Json& result, const std::optional<std::string>& turnID,
                           const std::string& messageID) {
  const Json* data = handOverObjectList(result, "data");
  if (data == nullptr) return nullptr;
  for (const Json& turn : *data) {
    if (turnID) {
      const std::string* id = handOverString(turn, "id");
      if (id != nullptr && *id == *turnID) return &turn;
    } else if (holdsUserMessage(turn, messageID)) {
      return &turn;
    }
  }
  return nullptr;
}

// Whether the add's answer confirms a queued submission of this message.
std::optional<std::string> confirmedQueueID(const Json& result, const std::string& messageID) {
  const Json* submission = handOverObject(result, "queuedSubmission");
  if (submission == nullptr) return std::nullopt;
  const std::string* id = handOverString(*submission, "id");
  const std::string* client = handOverString(*submission, "clientUserMessageId");
  if (id == nullptr || id->empty() || client == nullptr || *client != messageID) return std::nullopt;
  return *id;
}

// Frees the thread's delivery claim however the submission ends.
class DeliveryClaim {
 public:
  DeliveryClaim(std::shared_ptr<StudioDesktopReceipts> receipts, std::string threadID)
      : receipts_(std::move(receipts)), threadID_(std::move(threadID)) {}
  ~DeliveryClaim() { receipts_->endDelivering(threadID_); }
  DeliveryClaim(const DeliveryClaim&) = delete;
  DeliveryClaim& operator=(const DeliveryClaim&) = delete;

 private:
  std::shared_ptr<StudioDesktopReceipts> receipts_;
  std::string threadID_;
};

}  // namespace

Task<StudioDesktopDelivery> StudioCLI::submitToServerQueue(StudioDesktopContinuation continuation,
                                                           std::string threadID, std::filesystem::path cwd,
                                                           Json input) {
  const std::shared_ptr<StudioDesktopReceipts> receipts = continuation.receipts;
  if (!receipts->beginDelivering(threadID)) throw StudioWriterConflict(HandOverConflict::waiting);
  const DeliveryClaim claim(receipts, threadID);
  const std::string messageID = continuation.messageID.toString();

  std::optional<RPCObject> read;
  try {
    RPCObject params = handOverReadParams(threadID);
    read = co_await call("thread/read", std::move(params));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    throw StudioWriterConflict(HandOverConflict::unavailable);
  }
  const Json* thread = handOverObject(read->value, "thread");
  const std::string* id = thread != nullptr ? handOverString(*thread, "id") : nullptr;
  const std::string* threadCwd = thread != nullptr ? handOverString(*thread, "cwd") : nullptr;
  if (id == nullptr || *id != threadID || threadCwd == nullptr || !threadCwd->starts_with("/")) {
    throw StudioWriterConflict(HandOverConflict::unavailable);
  }
  if (standardizedFolder(*threadCwd) != standardizedFolder(cwd)) {
    throw StudioWriterConflict(HandOverConflict::differentDirectory);
  }

  std::optional<RPCObject> queue;
  try {
    RPCObject params = handOverListParams(threadID, 1);
    queue = co_await call("thread/queue/list", std::move(params));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    throw StudioWriterConflict(HandOverConflict::unavailable);
  }
  const Json* queued = handOverObjectList(queue->value, "data");
  if (queued == nullptr) throw StudioWriterConflict(HandOverConflict::unavailable);
  if (!queued->empty()) throw StudioWriterConflict(HandOverConflict::waiting);

  const HandOverConflict newest = co_await latestTurnConflict(threadID);
  if (newest != HandOverConflict::retained) throw StudioWriterConflict(newest);

  bool recorded = false;
  try {
    recorded = receipts->record(continuation.messageID);
  } catch (const std::exception&) {
    throw StudioWriterConflict(HandOverConflict::unavailable);
  }
  if (!recorded) co_return StudioDesktopDelivery::recorded();

  std::optional<RPCObject> added;
  bool rejected = false;
  try {
    RPCObject params = handOverAddParams(threadID, input, messageID);
    added = co_await call("thread/queue/add", std::move(params));
  } catch (const Cancelled&) {
    throw;
  } catch (const StudioCLIError& error) {
    // Invalid, unknown method, bad params: the server refused the message,
    // so a later delivery may try again. Anything else may have queued it.
    rejected = error.code() == -32600 || error.code() == -32601 || error.code() == -32602;
  } catch (const std::exception&) {
  }
  if (rejected) {
    try {
      receipts->remove(continuation.messageID);
    } catch (const std::exception&) {
    }
    throw StudioWriterConflict(HandOverConflict::unavailable);
  }
  if (!added) co_return StudioDesktopDelivery::uncertain();
  std::optional<std::string> queueID = confirmedQueueID(added->value, messageID);
  if (!queueID) co_return StudioDesktopDelivery::uncertain();
  co_return StudioDesktopDelivery::submitted(std::move(*queueID));
}

Task<void> StudioCLI::awaitQueuedTurn(std::string queueID, StudioDesktopContinuation continuation,
                                      RPCObject resumeParams, ApprovalHandler onApproval,
                                      QuestionHandler onQuestions) {
  const std::string* threadMember = handOverString(resumeParams.value, "threadId");
  if (threadMember == nullptr) co_return;
  const std::string threadID = *threadMember;
  const std::string messageID = continuation.messageID.toString();
  const auto pending = std::make_shared<std::vector<RPCObject>>();
  RPCObject resume = resumeParams;
  resume.value["excludeTurns"] = true;
  std::size_t attempt = 0;

  co_await sleepFor(loop_, queuedTurnResumeDelays[0]);
  for (;;) {
    RPCObject listParams = handOverListParams(threadID, 2);
    const RPCObject listed = co_await call("thread/queue/list", std::move(listParams));
    // Started or removed by someone else, or another entry beside it.
    if (!queueHoldsOnly(listed.value, queueID, messageID)) co_return;

    std::optional<RPCObject> resumed;
    bool refused = false;
    try {
      RPCObject params = resume;
      resumed = co_await call("thread/resume", std::move(params), collectServerRequest(pending));
    } catch (const StudioCLIError& error) {
      if (!StudioErrors::isActiveWriterError(error.code(), error.message())) throw;
      refused = true;
    }
    if (!refused) {
      const Json* thread = handOverObject(resumed->value, "thread");
      const std::string* id = thread != nullptr ? handOverString(*thread, "id") : nullptr;
      if (id == nullptr || *id != threadID) co_return;
      break;
    }
    // The other writer keeps the thread; the message stays queued for it.
    if (attempt == queuedTurnResumeDelays.size() - 1) co_return;
    ++attempt;
    co_await sleepFor(loop_, queuedTurnResumeDelays[attempt]);
  }

  std::optional<std::string> turnID;
  try {
    RPCObject params = handOverStartParams(threadID, queueID);
    const RPCObject started = co_await call("thread/queue/start", std::move(params), collectServerRequest(pending));
    if (const Json* turn = handOverObject(started.value, "turn")) {
      if (const std::string* id = handOverString(*turn, "id")) turnID = *id;
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    // Searched for by the message's id below.
  }
  const MonotonicTime deadline = loop_.now() + std::chrono::duration_cast<MonotonicTime::duration>(kQueuedTurnSearchLimit);

  for (;;) {
    if (!isServerRunning()) co_return;
    RPCObject pollParams = turnPollParams(threadID, turnID.has_value());
    const RPCObject polled = co_await call("thread/turns/list", std::move(pollParams), collectServerRequest(pending));
    if (const Json* turn = findQueuedTurn(polled.value, turnID, messageID)) {
      const std::string* id = handOverString(*turn, "id");
      turnID = id != nullptr ? std::optional<std::string>(*id) : std::nullopt;
      if (StudioThreadItems::finishedStatus(*turn)) co_return;
    } else if (loop_.now() >= deadline) {
      co_return;
    }

    const std::vector<RPCObject> batch = *pending;
    for (const RPCObject& request : batch) {
      co_await answerServerRequest(request, threadID, turnID, onApproval, onQuestions);
    }
    pending->erase(pending->begin(), pending->begin() + static_cast<std::ptrdiff_t>(batch.size()));

    co_await sleepFor(loop_, turnID ? kQueuedTurnFollowInterval : kQueuedTurnSearchInterval);
  }
}

}  // namespace hx
