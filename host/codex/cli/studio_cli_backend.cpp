// Backend turns of a voice call served by another speech model: the model
// hands work to Codex on the call's thread, one turn at a time, the latest
// further request waiting (and interrupting the running turn so that it
// comes soon). Everything runs on the client's loop.

#include <utility>

#include "core/codec/json_codec.h"
#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"
#include "core/codec/uuid.h"
#include "host/codex/cli/studio_cli.h"

namespace hx {

namespace {

RPCObject backendRequest(std::string_view prefix, std::string_view method, Json params) {
  Json message = Json::object();
  message["id"] = std::string(prefix) + Uuid::random().toString();
  message["method"] = method;
  message["params"] = std::move(params);
  return RPCObject(std::move(message));
}

RPCObject backendTurn(const std::string& threadID, const std::string& text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = text;
  item["text_elements"] = Json::array();
  Json params = Json::object();
  params["threadId"] = threadID;
  params["input"] = Json::array({std::move(item)});
  return backendRequest("rt-turn-", "turn/start", std::move(params));
}

RPCObject backendInterrupt(const std::string& threadID, const std::string& turnID) {
  Json params = Json::object();
  params["threadId"] = threadID;
  params["turnId"] = turnID;
  return backendRequest("rt-interrupt-", "turn/interrupt", std::move(params));
}

// The turn id a response to "turn/start" carries, whatever its own id.
const std::string* startedTurnID(const LenientReader& message) {
  const Json* result = message.object({"result"});
  const Json* turn = result != nullptr ? LenientReader(*result).object({"turn"}) : nullptr;
  return turn != nullptr ? LenientReader(*turn).string({"id"}) : nullptr;
}

// Clears the backend state and the stream however the loop ends.
struct BackendLoopEnd {
  StudioCLI& client;
  ~BackendLoopEnd() {
    client.resetBackendState();
    client.endVoiceStream();
  }
};

}  // namespace

bool StudioCLI::delegateToBackend(std::string_view request) {
  const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(request);
  if (trimmed.empty()) return false;
  return startBackendTurn("<realtime_delegation>\n<input>" + std::string(trimmed) + "</input>\n</realtime_delegation>");
}

bool StudioCLI::startBackendTurn(std::string_view text) {
  const std::string trimmed(Unicode::trimWhitespaceAndNewlines(text));
  if (trimmed.empty()) return false;
  if (voice_.stopping || !voice_.readyForText || !voice_.thread) return false;
  if (voice_.activeBackendTurnID) {
    voice_.queuedBackendInput = trimmed;
    try {
      writeMessage(backendInterrupt(*voice_.thread, *voice_.activeBackendTurnID));
    } catch (const std::exception&) {
      // The request waits all the same; it runs once the turn completes.
    }
    return true;
  }
  if (voice_.startingBackendTurn) {
    voice_.queuedBackendInput = trimmed;
    return true;
  }
  voice_.startingBackendTurn = true;
  try {
    writeMessage(backendTurn(*voice_.thread, trimmed));
    return true;
  } catch (const std::exception&) {
    voice_.startingBackendTurn = false;
    return false;
  }
}

bool StudioCLI::interruptBackend() {
  voice_.queuedBackendInput.reset();
  if (voice_.stopping || !voice_.thread || !voice_.activeBackendTurnID) return false;
  try {
    writeMessage(backendInterrupt(*voice_.thread, *voice_.activeBackendTurnID));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void StudioCLI::resetBackendState() {
  voice_.readyForText = false;
  voice_.activeBackendTurnID.reset();
  voice_.startingBackendTurn = false;
  voice_.queuedBackendInput.reset();
}

Task<void> StudioCLI::runBackendEvents(std::string threadID, StudioVoiceEventHandler onEvent) {
  const std::shared_ptr<StudioCLI> self = shared_from_this();
  const std::shared_ptr<VoiceStream> stream = openVoiceStream();
  const BackendLoopEnd end{*this};
  for (;;) {
    std::optional<VoiceStreamItem> item;
    try {
      item = co_await stream->next();
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
      // The output ended or the client closed: the call's backend is over.
    }
    if (!item) break;
    if (item->kind != VoiceStreamItem::Kind::rawLine) continue;

    Json message;
    try {
      message = parseJson(item->line);
    } catch (const std::exception&) {
      continue;
    }
    if (!message.is_object()) continue;
    const LenientReader read(message);
    const bool hasMethod = message.contains("method");
    if (hasMethod && message.contains("id")) {
      try {
        rejectServerRequest(RPCValue{message["id"]});
      } catch (const std::exception&) {
        // A closed input ends the loop at its next read.
      }
      continue;
    }
    if (!hasMethod) {
      if (const std::string* turnID = startedTurnID(read)) {
        voice_.startingBackendTurn = false;
        if (voice_.activeBackendTurnID) continue;
        voice_.activeBackendTurnID = *turnID;
        StudioVoiceEvent started{StudioVoiceEvent::TurnStarted{*turnID}};
        co_await onEvent(std::move(started));
      } else if (message.contains("error")) {
        voice_.startingBackendTurn = false;
      }
      continue;
    }

    const Json* paramsValue = read.object({"params"});
    const Json params = paramsValue != nullptr ? *paramsValue : Json::object();
    const LenientReader readParams(params);
    const std::string* method = read.string({"method"});
    const std::string* thread = readParams.string({"threadId"});
    if (method == nullptr || thread == nullptr || *thread != threadID) continue;
    const Json* turn = readParams.object({"turn"});
    const std::string* turnID = turn != nullptr ? LenientReader(*turn).string({"id"}) : nullptr;

    if (*method == "turn/started") {
      if (turnID == nullptr) continue;
      voice_.startingBackendTurn = false;
      voice_.activeBackendTurnID = *turnID;
      StudioVoiceEvent started{StudioVoiceEvent::TurnStarted{*turnID}};
      co_await onEvent(std::move(started));
    } else if (*method == "item/completed") {
      const Json* itemValue = readParams.object({"item"});
      if (itemValue == nullptr) continue;
      const LenientReader readItem(*itemValue);
      const std::string* type = readItem.string({"type"});
      const std::string* phase = readItem.string({"phase"});
      const std::string* text = readItem.string({"text"});
      if (type == nullptr || *type != "agentMessage" || (phase != nullptr && *phase == "commentary") ||
          text == nullptr)
        continue;
      std::string result = StudioThreadItems::strippingVoiceTag(*text);
      if (result.empty()) continue;
      const std::string* resultTurn = readParams.string({"turnId"});
      StudioVoiceEvent event{StudioVoiceEvent::Result{
          std::move(result), resultTurn != nullptr ? std::optional<std::string>(*resultTurn) : std::nullopt}};
      co_await onEvent(std::move(event));
    } else if (*method == "turn/completed") {
      const std::optional<std::string> completed =
          turnID != nullptr ? std::optional<std::string>(*turnID) : std::nullopt;
      if (!completed || completed == voice_.activeBackendTurnID) voice_.activeBackendTurnID.reset();
      voice_.startingBackendTurn = false;
      const std::optional<std::string> waiting = std::exchange(voice_.queuedBackendInput, std::nullopt);
      if (waiting) voice_.startingBackendTurn = true;
      if (completed) {
        StudioVoiceEvent event{StudioVoiceEvent::TurnCompleted{*completed}};
        co_await onEvent(std::move(event));
      }
      if (!waiting) continue;
      // Written as it is: the request passed the checks when it was queued.
      try {
        writeMessage(backendTurn(threadID, *waiting));
      } catch (const std::exception&) {
        voice_.startingBackendTurn = false;
      }
    }
  }
}

}  // namespace hx
