// The call's session context: the Codex thread the call works on, prepared
// as the call starts, the instructions the speech model gets, and the
// backend link that reports Codex's turns to the owner and feeds Codex's
// answers back to the model.

#include <utility>

#include "core/codec/unicode_text.h"
#include "host/voice/host_realtime_voice_bridge.h"
#include "host/voice/realtime_provider_wire.h"
#include "platform/runtime/cancel.h"

namespace hx {

std::string HostRealtimeVoiceBridge::composeInstructions(const StudioVoicePromptBundle& bundle) {
  std::vector<std::string> snapshot;
  std::vector<std::string> context;
  for (const StudioVoiceInitialItem& item : bundle.initialItems) {
    if (item.role == "developer") {
      snapshot.push_back(item.text);
    } else if (item.role == "user") {
      context.push_back("User: " + item.text);
    } else if (item.role == "assistant") {
      context.push_back("Assistant: " + item.text);
    }
  }
  const auto joined = [](const std::vector<std::string>& texts, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i == 0 ? "" : separator) + texts[i];
    return out;
  };
  // Prompt and start instructions stay even when empty.
  std::vector<std::string> sections{bundle.prompt, bundle.startInstructions};
  if (!snapshot.empty()) sections.push_back("## Workspace Snapshot\n" + joined(snapshot, "\n\n"));
  if (!context.empty()) sections.push_back("## Recent Session Context\n" + joined(context, "\n"));
  return joined(sections, "\n\n");
}

Task<std::string> HostRealtimeVoiceBridge::prepareSessionContext(StudioVoiceOptions options,
                                                                 std::shared_ptr<StudioCLI> rpc,
                                                                 StudioVoiceEventHandler onEvent) {
  auto self = shared_from_this();
  if (!rpc) {
    co_return composeInstructions(
        StudioVoicePromptBundle::make(options, false, options.recentMessages));
  }
  Task<StudioCLI::VoiceThread> preparing = rpc->prepareVoiceThread(options);
  const StudioCLI::VoiceThread thread = co_await std::move(preparing);
  if (thread.isForked()) {
    Task<void> temporary = onEvent({StudioVoiceEvent::TemporaryThread{}});
    co_await std::move(temporary);
  }
  Task<void> room = onEvent({StudioVoiceEvent::Thread{thread.roomThreadID}});
  co_await std::move(room);
  StudioRoleTexts recent = options.recentMessages;
  if (thread.snapshot) {
    Task<void> existing = onEvent({StudioVoiceEvent::ExistingThread{*thread.snapshot}});
    co_await std::move(existing);
    StudioRoleTexts lines = thread.snapshot->roleTexts();
    if (!lines.empty()) recent = std::move(lines);
  }
  if (stopped_) throw Cancelled();
  backendTask_ =
      spawn(loop_, runBackend(weak_from_this(), rpc, thread.runtimeID), "voice backend turns");
  co_return composeInstructions(StudioVoicePromptBundle::make(options, !thread.created, recent));
}

// Holds the client (which keeps its own loop going) but never the bridge.
Task<void> HostRealtimeVoiceBridge::runBackend(std::weak_ptr<HostRealtimeVoiceBridge> weak,
                                               std::shared_ptr<StudioCLI> rpc,
                                               std::string runtimeID) {
  StudioVoiceEventHandler forward = [weak](StudioVoiceEvent event) {
    return forwardBackendEvent(weak, std::move(event));
  };
  Task<void> events = rpc->runBackendEvents(std::move(runtimeID), std::move(forward));
  co_await std::move(events);
}

Task<void> HostRealtimeVoiceBridge::forwardBackendEvent(std::weak_ptr<HostRealtimeVoiceBridge> weak,
                                                        StudioVoiceEvent event) {
  const bool relayed = std::holds_alternative<StudioVoiceEvent::TurnStarted>(event.value) ||
                       std::holds_alternative<StudioVoiceEvent::Result>(event.value) ||
                       std::holds_alternative<StudioVoiceEvent::TurnCompleted>(event.value);
  if (!relayed) co_return;
  StudioVoiceEventHandler handler;
  {
    const auto bridge = weak.lock();
    if (!bridge || bridge->stopped_ || !bridge->eventHandler_) co_return;
    handler = bridge->eventHandler_;
  }
  const auto* result = std::get_if<StudioVoiceEvent::Result>(&event.value);
  const bool isResult = result != nullptr;
  const std::string text = isResult ? result->text : std::string();
  Task<void> told = handler(std::move(event));
  co_await std::move(told);
  if (!isResult) co_return;
  // The owner has the whole answer; the model hears its start.
  const auto bridge = weak.lock();
  if (!bridge || bridge->stopped_) co_return;
  const std::string heard =
      "[BACKEND] " + Unicode::prefixOfGraphemes(text, maxBackendResultGraphemes);
  for (const Json& message :
       RealtimeProvider::userTextTurn(heard, bridge->provider_->isGeminiLive()))
    bridge->provider_->send(message);
}

}  // namespace hx
