// What a running turn sends besides its items: streamed text (buffered, the
// host gets it in batches), file changes as one growing patch per turn, and
// the plan, hook runs, tool progress, terminal input and automatic reviews
// as steps of the turn's current trace.

#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"
#include "host/codex/broker/host_codex_broker_notifications.h"
#include "host/codex/rpc/codex_value_readers.h"
#include "host/codex/state/rollout_record_mapping.h"
#include "platform/runtime/folders.h"

namespace hx {
namespace {

using Mapping = HostCodexBroker::NotificationMapping;
using Target = ChatStreamDeltaPayload::Target;

const std::string* contentString(const Json& object, std::string_view key) {
  return LenientReader(object).string({key});
}

const std::string* nonEmptyString(const Json& object, std::string_view key) {
  const std::string* text = contentString(object, key);
  return text != nullptr && !text->empty() ? text : nullptr;
}

// Hook times below this are seconds.
constexpr std::int64_t hookSecondsLimit = 100'000'000'000;

// A hook's time in milliseconds; a seconds value too large to convert counts
// as missing.
std::optional<std::int64_t> hookTime(const Json& run, std::string_view key) {
  const auto found = run.find(key);
  std::optional<std::int64_t> value = found != run.end() ? anyInt64Value(&*found) : std::nullopt;
  if (!value || *value >= hookSecondsLimit) return value;
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(*value, 1000, &ms)) return std::nullopt;
  return ms;
}

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

std::string_view trimmedOfLineBreaks(std::string_view text) {
  const auto isBreak = [](char c) { return c == '\n' || c == '\r'; };
  while (!text.empty() && isBreak(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBreak(text.back())) text.remove_suffix(1);
  return text;
}

void saveQuietly(const HostCodexBroker::Options& options, const std::string& threadID, const std::string& turnID,
                 const StudioTurnPatch& patch) {
  // History read later lacks the patch; the live chat still gets it.
  try {
    if (options.saveTurnPatch) {
      options.saveTurnPatch(threadID, turnID, patch);
    } else {
      StudioTurnPatch::save(Folders::forCurrentUser().data, threadID, turnID, patch);
    }
  } catch (const std::exception& error) {
    static const Logger log("codex-broker");
    log.error("saving the patch of turn " + turnID + " failed: " + error.what());
  }
}

// A delta's streamed text, buffered for the host: for `fixedTarget`, else
// (the assistant's text) where its item started it, commentary or answer.
void bufferStreamDelta(HostCodexBroker& broker, const Mapping::Notification& n, std::optional<Target> fixedTarget) {
  if (n.threadID.empty()) return;
  const std::string* turnID = contentString(n.params, "turnId");
  const std::string* itemID = contentString(n.params, "itemId");
  const std::string* delta = nonEmptyString(n.params, "delta");
  if (turnID == nullptr || itemID == nullptr || delta == nullptr) return;
  Target target = fixedTarget.value_or(Target::finalMessage);
  if (!fixedTarget) {
    if (const HostCodexBroker::ThreadState* state = broker.threads().find(n.threadID)) {
      if (const auto known = state->itemTargets.find(*itemID); known != state->itemTargets.end()) {
        target = known->second;
      }
    }
  }
  broker.bufferDelta(n.threadID, *turnID, *itemID, target, *delta);
}

}  // namespace

void Mapping::agentMessageDelta(HostCodexBroker& broker, const Notification& n) {
  bufferStreamDelta(broker, n, std::nullopt);
}

void Mapping::reasoningSummaryDelta(HostCodexBroker& broker, const Notification& n) {
  bufferStreamDelta(broker, n, Target::reasoningSummary);
}

void Mapping::reasoningTextDelta(HostCodexBroker& broker, const Notification& n) {
  bufferStreamDelta(broker, n, Target::reasoningText);
}

void Mapping::planDelta(HostCodexBroker& broker, const Notification& n) { bufferStreamDelta(broker, n, Target::plan); }

void Mapping::commandOutputDelta(HostCodexBroker& broker, const Notification& n) {
  bufferStreamDelta(broker, n, Target::commandOutput);
}

namespace {

// The turn's next patch revision, shared by both sources of patches.
std::int64_t nextPatchRevision(HostCodexBroker::ThreadState& state, const std::string& turnID) {
  std::int64_t& revision = state.patchRevisions[turnID];
  if (revision < std::numeric_limits<std::int64_t>::max()) ++revision;
  return revision;
}

}  // namespace

void Mapping::filePatchUpdated(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty()) return;
  const std::string* turnID = contentString(n.params, "turnId");
  const Json* changes = LenientReader(n.params).arrayOfObjects({"changes"});
  if (turnID == nullptr || changes == nullptr || changes->empty()) return;
  ThreadState& state = broker.threadState(n.threadID);
  // Ordered by path: the patch text lists files in that order.
  std::map<std::string, std::string>& files = state.filePatches[*turnID];
  for (const Json& change : *changes) {
    const std::string* path = nonEmptyString(change, "path");
    const std::string* diff = nonEmptyString(change, "diff");
    if (path != nullptr && diff != nullptr) files[*path] = *diff;
  }
  std::string text;
  for (const auto& [path, diff] : files) {
    if (!text.empty()) text += '\n';
    text += diff;
  }
  if (text.empty()) return;
  const StudioTurnPatch patch{.text = std::move(text), .revision = nextPatchRevision(state, *turnID)};
  saveQuietly(broker.options_, n.threadID, *turnID, patch);
  broker.emit(Changes{.threadID = n.threadID, .turnID = *turnID, .patch = patch});
}

void Mapping::turnDiffUpdated(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty()) return;
  const std::string* turnID = contentString(n.params, "turnId");
  const std::string* diff = nonEmptyString(n.params, "diff");
  if (turnID == nullptr || diff == nullptr) return;
  ThreadState& state = broker.threadState(n.threadID);
  const StudioTurnPatch patch{.text = *diff, .revision = nextPatchRevision(state, *turnID)};
  saveQuietly(broker.options_, n.threadID, *turnID, patch);
  broker.emit(Changes{.threadID = n.threadID, .turnID = *turnID, .patch = patch});
}

void Mapping::planUpdated(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty()) return;
  const std::string* turnID = nonEmptyString(n.params, "turnId");
  if (turnID == nullptr) return;
  std::vector<std::string> lines;
  bool isDone = true;
  if (const std::string* explanation = contentString(n.params, "explanation")) {
    const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(*explanation);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  if (const Json* plan = LenientReader(n.params).arrayOfObjects({"plan"})) {
    for (const Json& entry : *plan) {
      const std::string* text = contentString(entry, "step");
      const std::string_view step = text != nullptr ? Unicode::trimWhitespaceAndNewlines(*text) : std::string_view();
      if (step.empty()) continue;
      const std::string* given = contentString(entry, "status");
      const std::string status = given != nullptr ? Unicode::lowercased(*given) : std::string();
      if (status == "completed") {
        lines.push_back("[x] " + std::string(step));
      } else if (status == "inprogress" || status == "in_progress") {
        lines.push_back("[~] " + std::string(step));
        isDone = false;
      } else {
        lines.push_back("[ ] " + std::string(step));
        isDone = false;
      }
    }
  }
  if (lines.empty()) return;
  const std::int64_t now = broker.nowMs();
  ThreadState& state = broker.threadState(n.threadID);
  ChatTraceStep step = ChatTraceStep::make("turn_plan_" + *turnID, ChatTraceStepKind::plan,
                                           isDone ? ChatTraceStepStatus::completed : ChatTraceStepStatus::running,
                                           "Plan", joinedLines(lines), std::nullopt, std::nullopt, std::nullopt, now);
  ChatTurnTrace& trace = state.currentTrace(*turnID, now);
  trace.upsertStep(std::move(step));
  broker.emit(TraceUpdated{n.threadID, trace});
}

void Mapping::hookRun(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty() || broker.threads_.isSideChat(n.threadID)) return;
  const Json* run = LenientReader(n.params).object({"run"});
  if (run == nullptr) return;
  ThreadState& state = broker.threadState(n.threadID);
  const std::string* givenTurn = contentString(n.params, "turnId");
  const std::string turnID = givenTurn != nullptr ? *givenTurn : state.activeTurnID.value_or("");
  if (turnID.empty()) return;

  const std::string* id = contentString(*run, "id");
  const std::string hookID = id != nullptr ? *id : "hook";
  const std::string* name = contentString(*run, "eventName");
  const std::string eventName = name != nullptr ? *name : "hook";
  const bool isCompleted = n.method.ends_with("completed");
  const std::string* runStatus = contentString(*run, "status");
  const ChatTraceStepStatus status = CodexItemStream::traceStepStatus(
      isCompleted, runStatus != nullptr ? Unicode::lowercased(*runStatus) : std::string());

  std::vector<std::string> lines;
  if (const std::string* message = contentString(*run, "statusMessage")) {
    const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(*message);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  if (const Json* entries = LenientReader(*run).arrayOfObjects({"entries"})) {
    std::vector<std::string> texts = entryTexts(*entries);
    std::erase_if(texts, [](const std::string& text) { return text.empty(); });
    if (!texts.empty()) lines.push_back(joinedLines(texts));
  }
  const auto duration = run->find("durationMs");

  const std::int64_t now = broker.nowMs();
  ChatTraceStep step = ChatTraceStep::make(
      "hook_" + hookID, ChatTraceStepKind::review, status, "Hook \xC2\xB7 " + eventName, joinedLines(lines),
      std::nullopt, std::nullopt, duration != run->end() ? anyInt64Value(&*duration) : std::nullopt,
      hookTime(*run, "startedAt"), hookTime(*run, "completedAt"));
  ChatTurnTrace& trace = state.currentTrace(turnID, now);
  trace.upsertStep(std::move(step));
  broker.emit(TraceUpdated{n.threadID, trace});
  if (isCompleted && status == ChatTraceStepStatus::failed) {
    broker.emit(Notice{.threadID = n.threadID,
                       .text = !lines.empty() ? lines.front() : "Hook " + eventName + " blocked action."});
  }
}

namespace {

// The step an item's live output updates: titled as the item started, else
// `fallbackTitle`.
ChatTraceStep itemStep(const HostCodexBroker::ThreadState& state, const std::string& itemID, ChatTraceStepKind kind,
                       const char* fallbackTitle, std::string_view detail) {
  const auto meta = state.itemMeta.find(itemID);
  const bool known = meta != state.itemMeta.end();
  std::string title = known && meta->second.title ? *meta->second.title : fallbackTitle;
  return ChatTraceStep::make(itemID, kind, ChatTraceStepStatus::running, std::move(title), detail, std::nullopt,
                             std::nullopt, std::nullopt, known ? meta->second.startedAtMs : std::nullopt);
}

}  // namespace

void Mapping::toolProgress(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty()) return;
  const std::string* itemID = nonEmptyString(n.params, "itemId");
  const std::string* message = nonEmptyString(n.params, "message");
  if (itemID == nullptr || message == nullptr) return;
  ThreadState& state = broker.threadState(n.threadID);
  const std::string* givenTurn = contentString(n.params, "turnId");
  const std::string turnID = givenTurn != nullptr ? *givenTurn : state.activeTurnID.value_or("");
  // Progress never opens a trace: it only adds to a step that is shown.
  const auto trace = state.traces.find(turnID);
  if (turnID.empty() || trace == state.traces.end()) return;
  trace->second.upsertStep(itemStep(state, *itemID, ChatTraceStepKind::mcpToolCall, "MCP Tool", *message));
  broker.emit(TraceUpdated{n.threadID, trace->second});
}

void Mapping::terminalInput(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty()) return;
  const std::string* turnID = nonEmptyString(n.params, "turnId");
  const std::string* itemID = nonEmptyString(n.params, "itemId");
  const std::string* stdinText = nonEmptyString(n.params, "stdin");
  if (turnID == nullptr || itemID == nullptr || stdinText == nullptr) return;
  ThreadState& state = broker.threadState(n.threadID);
  const auto trace = state.traces.find(*turnID);
  if (trace == state.traces.end()) return;
  const std::string detail = "> " + std::string(trimmedOfLineBreaks(*stdinText));
  trace->second.upsertStep(itemStep(state, *itemID, ChatTraceStepKind::commandExecution, "Command", detail));
  broker.emit(TraceUpdated{n.threadID, trace->second});
}

void Mapping::autoApprovalReview(HostCodexBroker& broker, const Notification& n) {
  if (n.threadID.empty()) return;
  const std::string* turnID = nonEmptyString(n.params, "turnId");
  if (turnID == nullptr) return;
  const std::string* givenID = LenientReader(n.params).string({"reviewId", "targetItemId"});
  const std::string reviewID = givenID != nullptr ? *givenID : "review";
  std::string decision;
  std::string rationale;
  if (const Json* review = LenientReader(n.params).object({"review"})) {
    if (const std::string* text = contentString(*review, "decision")) decision = Unicode::lowercased(*text);
    if (const std::string* text = contentString(*review, "rationale")) rationale = *text;
  }
  const bool isCompleted = n.method.ends_with("completed");
  const bool isBlocked = isCompleted && (decision == "denied" || decision == "aborted");
  ChatTraceStepStatus status = ChatTraceStepStatus::running;
  std::string title = "Guardian review\xE2\x80\xA6";
  if (isBlocked) {
    status = ChatTraceStepStatus::failed;
    title = "Guardian review blocked";
  } else if (isCompleted) {
    status = ChatTraceStepStatus::completed;
    title = "Guardian review passed";
  }

  const std::int64_t now = broker.nowMs();
  ThreadState& state = broker.threadState(n.threadID);
  // A completion merged into its start keeps the start's time.
  ChatTraceStep step = ChatTraceStep::make("guardian_" + reviewID, ChatTraceStepKind::review, status,
                                           std::move(title), rationale, std::nullopt, std::nullopt, std::nullopt,
                                           isCompleted ? std::nullopt : std::optional(now),
                                           isCompleted ? std::optional(now) : std::nullopt);
  ChatTurnTrace& trace = state.currentTrace(*turnID, now);
  trace.upsertStep(std::move(step));
  broker.emit(TraceUpdated{n.threadID, trace});
  if (isBlocked) {
    broker.emit(Notice{.threadID = n.threadID,
                       .text = rationale.empty() ? "Blocked by Guardian review."
                                                 : "Blocked by Guardian review: " + rationale});
  }
}

}  // namespace hx
