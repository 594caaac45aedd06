// What the speech service says during a call: Gemini Live's messages and
// OpenAI-style events become the model's voice in the device, events in
// OpenAI's vocabulary on the phone's "oai-events" channel, transcript lines
// for the owner and tool calls. The phone's channel only ever carries
// events from the host.

#include <utility>

#include "core/codec/base64.h"
#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"
#include "core/codec/uuid.h"
#include "host/voice/host_realtime_voice_bridge.h"
#include "host/voice/realtime_provider_wire.h"

namespace hx {

namespace {

const std::string* stringAt(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

const Json* objectAt(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

bool isTrue(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> optionalString(const Json& object, const char* key) {
  const std::string* value = stringAt(object, key);
  return value != nullptr ? std::optional<std::string>(*value) : std::nullopt;
}

// The first of the keys that holds a string.
std::string firstString(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (const std::string* value = stringAt(object, key)) return *value;
  }
  return {};
}

bool isBlank(std::string_view text) { return Unicode::trimWhitespaceAndNewlines(text).empty(); }

// Appends while the buffer stays within its bound; a piece that would pass
// it is dropped.
void appendBounded(std::string& buffer, const std::string& piece, std::size_t limit) {
  if (piece.size() <= limit - std::min(limit, buffer.size())) buffer += piece;
}

Json typed(const char* type) { return Json{{"type", type}}; }

}  // namespace

Task<void> HostRealtimeVoiceBridge::handleGeminiMessage(Json message) {
  auto self = shared_from_this();
  const Json* toolCall = objectAt(message, "toolCall");
  const Json* calls = nullptr;
  if (toolCall != nullptr) {
    const auto found = toolCall->find("functionCalls");
    if (found != toolCall->end() && found->is_array()) calls = &*found;
  }
  if (calls != nullptr) {
    const Json list = *calls;
    for (const Json& call : list) {
      if (!call.is_object()) continue;
      std::string id =
          stringAt(call, "id") != nullptr ? *stringAt(call, "id") : Uuid::random().toString();
      const auto args = call.find("args");
      std::string arguments = "{}";
      try {
        arguments = dumpJson(args != call.end() ? *args : Json::object());
      } catch (const std::exception&) {
        arguments = "{}";
      }
      Task<void> handled =
          handleToolCall(std::move(id), optionalString(call, "name"), std::move(arguments));
      co_await std::move(handled);
      if (stopped_) co_return;
    }
    co_return;
  }
  if (const Json* content = objectAt(message, "serverContent")) {
    Task<void> handled = handleServerContent(*content);
    co_await std::move(handled);
  }
}

Task<void> HostRealtimeVoiceBridge::handleServerContent(Json content) {
  auto self = shared_from_this();
  if (isTrue(content, "interrupted")) {
    audioDevice_->clearDownlink();
    const bool wasStreaming = std::exchange(streamingAudioActive_, false);
    std::string spoken = std::exchange(geminiOutputTranscriptBuffer_, {});
    if (!isBlank(spoken)) {
      Task<void> line = emitTranscript("assistant", std::move(spoken));
      co_await std::move(line);
    }
    if (wasStreaming) forwardToPhone(typed("output_audio_buffer.cleared"));
  }
  if (const Json* input = objectAt(content, "inputTranscription")) {
    if (const std::string* text = stringAt(*input, "text"); text != nullptr && !text->empty()) {
      appendBounded(geminiInputTranscriptBuffer_, *text, maxGeminiTranscriptBytes);
      forwardToPhone(
          {{"type", "conversation.item.input_audio_transcription.delta"}, {"delta", *text}});
    }
  }
  if (const Json* turn = objectAt(content, "modelTurn")) {
    const auto parts = turn->find("parts");
    if (parts != turn->end() && parts->is_array()) {
      Task<void> closed = closeGeminiUserTurn(std::exchange(geminiInputTranscriptBuffer_, {}));
      co_await std::move(closed);
      for (const Json& part : *parts) {
        const Json* inline_ = objectAt(part, "inlineData");
        const std::string* mime = inline_ != nullptr ? stringAt(*inline_, "mimeType") : nullptr;
        const std::string* data = inline_ != nullptr ? stringAt(*inline_, "data") : nullptr;
        if (mime == nullptr || data == nullptr ||
            !Unicode::lowercased(*mime).starts_with("audio/pcm"))
          continue;
        if (const std::optional<Bytes> pcm = base64Decode(*data)) queueModelAudio(*pcm);
      }
    }
  }
  if (const Json* output = objectAt(content, "outputTranscription")) {
    if (const std::string* text = stringAt(*output, "text"); text != nullptr && !text->empty()) {
      appendBounded(geminiOutputTranscriptBuffer_, *text, maxGeminiTranscriptBytes);
      forwardToPhone({{"type", "response.audio_transcript.delta"}, {"delta", *text}});
    }
  }
  if (isTrue(content, "turnComplete") || isTrue(content, "generationComplete")) {
    const bool wasStreaming = std::exchange(streamingAudioActive_, false);
    std::string heard = std::exchange(geminiInputTranscriptBuffer_, {});
    std::string spoken = std::exchange(geminiOutputTranscriptBuffer_, {});
    Task<void> closed = closeGeminiUserTurn(std::move(heard));
    co_await std::move(closed);
    if (!isBlank(spoken)) {
      Task<void> line = emitTranscript("assistant", spoken);
      co_await std::move(line);
      forwardToPhone({{"type", "response.audio_transcript.done"}, {"transcript", spoken}});
    }
    if (wasStreaming) forwardToPhone(typed("output_audio_buffer.stopped"));
  }
}

Task<void> HostRealtimeVoiceBridge::closeGeminiUserTurn(std::string text) {
  if (isBlank(text)) co_return;
  auto self = shared_from_this();
  Task<void> line = emitTranscript("user", text);
  co_await std::move(line);
  forwardToPhone(
      {{"type", "conversation.item.input_audio_transcription.completed"}, {"transcript", text}});
}

Task<void> HostRealtimeVoiceBridge::handleRealtimeEvent(std::string type, Json event) {
  auto self = shared_from_this();
  if (type == "input_audio_buffer.speech_started") {
    // A barge-in: the model's queued voice goes, streaming or not.
    audioDevice_->clearDownlink();
    if (std::exchange(streamingAudioActive_, false))
      forwardToPhone(typed("output_audio_buffer.cleared"));
    forwardToPhone(event);
  } else if (type == "response.audio.delta" || type == "response.output_audio.delta") {
    if (const std::string* delta = stringAt(event, "delta")) {
      if (const std::optional<Bytes> pcm = base64Decode(*delta)) queueModelAudio(*pcm);
    }
  } else if (type == "response.audio.done" || type == "response.output_audio.done") {
    if (std::exchange(streamingAudioActive_, false))
      forwardToPhone(typed("output_audio_buffer.stopped"));
  } else if (type == "conversation.item.input_audio_transcription.completed") {
    forwardToPhone(event);
    if (const std::string* transcript = stringAt(event, "transcript")) {
      Task<void> line = emitTranscript("user", *transcript);
      co_await std::move(line);
    }
  } else if (type == "response.audio_transcript.done" ||
             type == "response.output_audio_transcript.done") {
    forwardToPhone(event);
    if (const std::string* transcript = stringAt(event, "transcript")) {
      Task<void> line = emitTranscript("assistant", *transcript);
      co_await std::move(line);
    }
  } else if (type == "response.output_item.added") {
    forwardToPhone(event);
    const Json* item = objectAt(event, "item");
    const std::string* itemType = item != nullptr ? stringAt(*item, "type") : nullptr;
    if (itemType == nullptr || *itemType != "function_call") co_return;
    const std::string callID = firstString(*item, {"call_id", "id"});
    if (!callID.empty())
      rememberToolCall(callID, firstString(*item, {"name"}), firstString(*item, {"arguments"}),
                       true);
  } else if (type == "response.function_call_arguments.delta") {
    forwardToPhone(event);
    const std::string callID = firstString(event, {"call_id", "item_id"});
    const std::string* delta = stringAt(event, "delta");
    if (!callID.empty() && delta != nullptr)
      rememberToolCall(callID, firstString(event, {"name"}), *delta, false);
  } else if (type == "response.function_call_arguments.done") {
    Task<void> handled =
        handleToolCall(firstString(event, {"call_id", "item_id"}), optionalString(event, "name"),
                       optionalString(event, "arguments"));
    co_await std::move(handled);
  } else if (type == "response.output_item.done") {
    const Json* item = objectAt(event, "item");
    const std::string* itemType = item != nullptr ? stringAt(*item, "type") : nullptr;
    if (itemType == nullptr || *itemType != "function_call") co_return;
    const Json call = *item;
    Task<void> handled =
        handleToolCall(firstString(call, {"call_id", "id"}), optionalString(call, "name"),
                       optionalString(call, "arguments"));
    co_await std::move(handled);
  } else if (type == "error") {
    Task<void> handled = handleProviderError();
    co_await std::move(handled);
  } else if (type.starts_with("response.") || type.starts_with("input_audio_buffer.") ||
             type.starts_with("output_audio_buffer.") ||
             type.starts_with("conversation.item.input_audio_transcription.")) {
    forwardToPhone(event);
  }
}

// The service refused something of the session: once, the session is sent
// again without transcription and tools; a refusal before readiness after
// that fails the call's setup. The service's own text is never shown.
Task<void> HostRealtimeVoiceBridge::handleProviderError() {
  auto self = shared_from_this();
  if (!retriedMinimalSessionUpdate_ && runtimeConfig_) {
    retriedMinimalSessionUpdate_ = true;
    provider_->send(
        RealtimeProvider::sessionUpdate(*runtimeConfig_, sessionInstructions_, true, false));
    co_return;
  }
  if (provider_->isReady() || stopped_ || !eventHandler_) co_return;
  StudioVoiceEventHandler handler = eventHandler_;
  Task<void> failed = handler({StudioVoiceEvent::Failed{setupFailed}});
  co_await std::move(failed);
}

void HostRealtimeVoiceBridge::queueModelAudio(const Bytes& pcm) {
  if (pcm.empty()) return;
  audioDevice_->enqueueDownlinkPCM24k(pcm);
  if (!std::exchange(streamingAudioActive_, true))
    forwardToPhone(typed("output_audio_buffer.started"));
}

void HostRealtimeVoiceBridge::rememberToolCall(const std::string& callID, const std::string& name,
                                               const std::string& arguments, bool replace) {
  auto it = pendingToolCalls_.find(callID);
  if (it == pendingToolCalls_.end()) {
    if (pendingToolCalls_.size() >= maxPendingToolCalls) return;
    it = pendingToolCalls_.emplace(callID, PendingToolCall{name, {}}).first;
  } else if (replace) {
    it->second = PendingToolCall{name, {}};
  }
  PendingToolCall& call = it->second;
  if (call.overflowed) return;
  if (arguments.size() > maxToolArgumentBytes - call.arguments.size()) {
    // Later pieces would only splice text around the gap.
    call.overflowed = true;
    return;
  }
  call.arguments += arguments;
}

Task<void> HostRealtimeVoiceBridge::emitTranscript(std::string role, std::string text) {
  const std::string line(
      Unicode::trimWhitespaceAndNewlines(StudioThreadItems::strippingVoiceTag(text)));
  if (line.empty() || stopped_) co_return;
  const std::string speaker = role == "user" ? "user" : "assistant";
  std::string key;
  for (const std::string_view word : Unicode::splitAtWhitespace(line)) {
    if (word.empty()) continue;
    key += (key.empty() ? "" : " ") + std::string(word);
  }
  const std::pair<std::string, std::string> entry{speaker, key};
  if (std::ranges::find(recentTranscripts_, entry) != recentTranscripts_.end()) co_return;
  recentTranscripts_.push_back(entry);
  if (recentTranscripts_.size() > recentTranscriptWindow) recentTranscripts_.pop_front();
  if (!eventHandler_) co_return;
  auto self = shared_from_this();
  StudioVoiceEventHandler handler = eventHandler_;
  Task<void> reported = handler({StudioVoiceEvent::Line{speaker, line}});
  co_await std::move(reported);
}

void HostRealtimeVoiceBridge::forwardToPhone(const Json& event) {
  const std::string* type = stringAt(event, "type");
  if (type == nullptr || stopped_ || !eventsChannel_ ||
      eventsChannel_->state() != webrtc::DataChannelState::open)
    return;
  Json filtered{{"type", *type}};
  for (const char* key : {"event_id", "item_id", "delta", "transcript", "text"}) {
    if (const std::string* value = stringAt(event, key)) filtered[key] = *value;
  }
  if (const Json* item = objectAt(event, "item")) {
    if (const std::string* itemType = stringAt(*item, "type")) {
      Json kept{{"type", *itemType}};
      if (const std::string* name = stringAt(*item, "name")) kept["name"] = *name;
      filtered["item"] = std::move(kept);
    }
  }
  std::string text;
  try {
    text = dumpJson(filtered);
  } catch (const std::exception&) {
    return;
  }
  eventsChannel_->send(bytesOf(text), false);
}

}  // namespace hx
