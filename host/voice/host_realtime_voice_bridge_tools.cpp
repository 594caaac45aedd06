// The speech model's two tools: "delegate_to_backend" hands work to Codex on
// the call's thread, "interrupt_backend" stops it. Each call id is answered
// once, in the service's dialect. Delegated work runs without approvals
// inside Codex's workspace sandbox, so a computer where that sandbox does
// not hold gets no delegation at all.

#include <utility>

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"
#include "host/voice/host_realtime_voice_bridge.h"
#include "host/voice/realtime_provider_wire.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger kToolsLog("voice-bridge");

constexpr const char* kRunning =
    R"({"status":"running","message":"[BACKEND] Task started in local Codex workspace. Briefly tell the user you are checking/executing it now; authoritative results will arrive shortly prefixed with [BACKEND]."})";
constexpr const char* kUnavailable =
    R"({"status":"unavailable","message":"[BACKEND] The workspace task was not dispatched. Ask for a concrete task or retry it in the project chat."})";
constexpr const char* kInterrupted =
    R"({"status":"interrupted","message":"[BACKEND] Stopped the running workspace task."})";
constexpr const char* kIdle =
    R"({"status":"idle","message":"[BACKEND] No active workspace task was running."})";
constexpr const char* kUnsupported = R"({"error":"unsupported_tool"})";

// The prompt of a delegation: the string "prompt" of a JSON object, else the
// whole text; trimmed either way.
std::string delegatedPrompt(const std::string& arguments) {
  try {
    const Json parsed = parseJson(arguments);
    if (parsed.is_object()) {
      const auto prompt = parsed.find("prompt");
      if (prompt != parsed.end() && prompt->is_string())
        return std::string(Unicode::trimWhitespaceAndNewlines(prompt->get<std::string>()));
    }
  } catch (const std::exception&) {
    // Plain text is the prompt itself.
  }
  return std::string(Unicode::trimWhitespaceAndNewlines(arguments));
}

}  // namespace

Task<void> HostRealtimeVoiceBridge::handleToolCall(std::string callID,
                                                   std::optional<std::string> name,
                                                   std::optional<std::string> arguments) {
  if (callID.empty()) co_return;
  auto self = shared_from_this();
  if (!handledToolCallIDs_.insert(callID).second) co_return;
  handledToolCallOrder_.push_back(callID);
  if (handledToolCallOrder_.size() > maxHandledToolCallIDs) {
    handledToolCallIDs_.erase(handledToolCallOrder_.front());
    handledToolCallOrder_.pop_front();
  }
  std::optional<PendingToolCall> pending;
  if (const auto it = pendingToolCalls_.find(callID); it != pendingToolCalls_.end()) {
    pending = std::move(it->second);
    pendingToolCalls_.erase(it);
  }
  std::string tool = name && !name->empty() ? *name : pending ? pending->name : std::string();
  std::string given = arguments && !arguments->empty()         ? *arguments
                      : pending && !pending->arguments.empty() ? pending->arguments
                                                               : std::string("{}");
  if (tool.empty()) co_return;

  std::string output;
  if (tool == "delegate_to_backend") {
    Task<std::string> delegation = delegate(given);
    output = co_await std::move(delegation);
  } else if (tool == "interrupt_backend") {
    output = rpc_ && rpc_->interruptBackend() ? kInterrupted : kIdle;
  } else {
    output = kUnsupported;
  }
  sendFunctionCallOutput(callID, tool, output);
}

Task<std::string> HostRealtimeVoiceBridge::delegate(const std::string& arguments) {
  auto self = shared_from_this();
  const std::string prompt = delegatedPrompt(arguments);
  if (prompt.empty() || !rpc_) co_return kUnavailable;
  Task<bool> checking = sandboxAllowsDelegation();
  const bool allowed = co_await std::move(checking);
  if (!allowed || !rpc_) co_return kUnavailable;
  co_return rpc_->delegateToBackend(prompt) ? kRunning : kUnavailable;
}

// Asked once per call; a sandbox that does not hold is said in the room.
Task<bool> HostRealtimeVoiceBridge::sandboxAllowsDelegation() {
  auto self = shared_from_this();
  if (sandboxAnswer_) co_return *sandboxAnswer_;
  bool holds = false;
  try {
    Task<bool> asking = sandboxHolds_(rpc_, workspace_);
    holds = co_await std::move(asking);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    kToolsLog.warning(std::string("Codex's sandbox could not be checked: ") + e.what());
  }
  if (sandboxAnswer_) co_return *sandboxAnswer_;
  sandboxAnswer_ = holds;
  if (holds || stopped_ || !eventHandler_) co_return holds;
  kToolsLog.warning("delegation refused for the call: Codex's sandbox does not hold");
  StudioVoiceEventHandler handler = eventHandler_;
  Task<void> told = handler({StudioVoiceEvent::Line{"system", sandboxUnavailable}});
  co_await std::move(told);
  co_return false;
}

void HostRealtimeVoiceBridge::sendFunctionCallOutput(const std::string& callID,
                                                     const std::string& name,
                                                     const std::string& output) {
  if (provider_->isGeminiLive()) {
    provider_->send(RealtimeProvider::geminiToolResponse(callID, name, output));
    return;
  }
  for (const Json& message : RealtimeProvider::functionCallOutput(callID, output))
    provider_->send(message);
}

}  // namespace hx
