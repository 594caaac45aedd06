// Codex's own realtime voice on a per-job client: the call's thread is
// opened, the realtime session started with the device's offer, and the
// app-server's output and sideband reports become the call's events until
// the session closes. Everything runs on the client's loop, which orders the
// session, stopVoice and sendVoiceText; the writer keeps each line whole.

#include <set>
#include <utility>

#include "core/base/platform_file_error.h"
#include "core/codec/json_codec.h"
#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"
#include "core/codec/uuid.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/cli/studio_voice_lines.h"
#include "host/codex/cli/studio_voice_prompt_bundle.h"
#include "platform/runtime/off_loop.h"

namespace hx {

namespace {

using StreamKind = StudioCLI::VoiceStreamItem::Kind;

// The bundle reads the workspace (a listing, .git/HEAD, README files).
Task<Json> startParamsOffLoop(StudioVoiceOptions options, std::string threadID, std::string offer, bool resumed,
                               StudioRoleTexts recent) {
  return offLoop([options = std::move(options), threadID = std::move(threadID), offer = std::move(offer), resumed,
                  recent = std::move(recent)] {
    return StudioVoicePromptBundle::realtimeStartParams(options, threadID, offer, resumed, recent);
  });
}

RPCObject voiceMessage(std::string id, std::string_view method, Json params) {
  Json message = Json::object();
  message["id"] = std::move(id);
  message["method"] = method;
  message["params"] = std::move(params);
  return RPCObject(std::move(message));
}

// One run of the session's event loop: what the realtime session reported so
// far, kept in the running call.
class VoiceSessionRun {
 public:
  VoiceSessionRun(StudioCLI& client, const StudioCLI::VoiceThread& thread, std::optional<std::string> title,
                  bool monitorSideband, const StudioVoiceEventHandler& onEvent)
      : client_(client),
        thread_(thread),
        title_(std::move(title)),
        monitorSideband_(monitorSideband),
        onEvent_(onEvent) {}

  // Handles one item of the stream; true when the session is over. Throws
  // the failure that ends it.
  Task<bool> handle(StudioCLI::VoiceStreamItem item) {
    switch (item.kind) {
      case StreamKind::sidebandConnected:
        if (started_) {
          co_await readyStep();
        } else {
          sidebandConnected_ = true;
        }
        break;
      case StreamKind::sidebandFailed:
        if (!client_.voice().stopping) throw StudioVoiceError(StudioVoiceError::Kind::connection);
        break;
      case StreamKind::rawLine:
        co_await handleLine(item.line);
        break;
    }
    co_return closing_ && pendingTurns_.empty();
  }

 private:
  Task<void> emit(StudioVoiceEvent event) { co_await onEvent_(std::move(event)); }

  Task<void> handleLine(const std::string& line) {
    const Json message = parseJson(line);
    if (!message.is_object()) {
      throw PlatformFileError(PlatformFileError::Code::fileReadCorruptFile,
                              "a Codex app-server line is not a JSON object");
    }
    const LenientReader reader(message);
    if (const Json* error = reader.object({"error"}); error != nullptr) {
      const std::string* id = reader.string({"id"});
      if (id != nullptr && *id == "voice-start") {
        const std::string* text = LenientReader(*error).string({"message"});
        throw StudioVoiceError::classify(text != nullptr ? *text : std::string());
      }
    }
    const Json* paramsValue = reader.object({"params"});
    const Json params = paramsValue != nullptr ? *paramsValue : Json::object();
    if (message.contains("id") && message.contains("method")) {
      client_.rejectServerRequest(RPCValue{message["id"]});
      co_return;
    }
    const std::string* method = reader.string({"method"});
    const std::string* threadID = LenientReader(params).string({"threadId"});
    if (method == nullptr || threadID == nullptr || *threadID != thread_.runtimeID) co_return;
    co_await handleNotification(*method, params);
  }

  Task<void> handleNotification(const std::string& method, const Json& params) {
    const LenientReader read(params);
    if (method == "thread/realtime/started") {
      co_await sessionStarted();
    } else if (method == "thread/realtime/sdp") {
      if (const std::string* sdp = read.string({"sdp"})) {
        StudioVoiceEvent answer{StudioVoiceEvent::Answer{*sdp}};
        co_await emit(std::move(answer));
      }
    } else if (method == "thread/realtime/itemAdded") {
      if (started_) co_await readyStep();
    } else if (method == "thread/realtime/item/started" || method == "thread/realtime/item/completed") {
      const Json* item = read.object({"item"});
      const bool completed = method == "thread/realtime/item/completed";
      co_await sessionItem(completed, item);
    } else if (method == "thread/realtime/transcript/done") {
      const std::string* role = read.string({"role"});
      const std::string* text = read.string({"text"});
      if (role == nullptr || text == nullptr) co_return;
      if (started_) co_await readyStep();
      co_await emitVoiceLine(*role, *text, recentLines_, onEvent_);
      transcriptDoneSeen_ = true;
    } else if (method == "turn/started") {
      const Json* turn = read.object({"turn"});
      co_await turnStarted(turn);
    } else if (method == "item/completed") {
      co_await itemCompleted(read);
    } else if (method == "turn/completed") {
      const Json* turn = read.object({"turn"});
      const std::string* id = turn != nullptr ? LenientReader(*turn).string({"id"}) : nullptr;
      if (id == nullptr) co_return;
      pendingTurns_.erase(*id);
      StudioVoiceEvent completed{StudioVoiceEvent::TurnCompleted{*id}};
      co_await emit(std::move(completed));
    } else if (method == "thread/realtime/error") {
      const std::string* text = read.string({"message"});
      throw StudioVoiceError::classify(text != nullptr ? *text : std::string());
    } else if (method == "thread/realtime/closed") {
      client_.voice().readyForText = false;
      StudioVoiceEvent closed{StudioVoiceEvent::Closed{}};
      co_await emit(std::move(closed));
      closing_ = true;
    }
  }

  Task<void> sessionStarted() {
    started_ = true;
    if (sidebandConnected_ || !monitorSideband_) co_await readyStep();
  }

  Task<void> sessionItem(bool completed, const Json* item) {
    if (item == nullptr) co_return;
    const LenientReader read(*item);
    const std::string* type = read.string({"type"});
    if (type == nullptr) co_return;
    if (*type == "realtimeSessionStarted") co_await sessionStarted();
    if (!completed) co_return;
    if (*type == "transcriptSegment") {
      const std::string* role = read.string({"role"});
      const std::string* text = read.string({"text"});
      if (role == nullptr || text == nullptr) co_return;
      if (started_) co_await readyStep();
      // Once finished transcripts come, segments would only repeat them.
      if (!transcriptDoneSeen_) co_await emitVoiceLine(*role, *text, recentLines_, onEvent_);
    } else if (*type == "frame") {
      const Json* channels = read.object({"channels"});
      if (channels != nullptr && LenientReader(*channels).object({"voice_transcript"}) != nullptr && started_) {
        co_await readyStep();
      }
    }
  }

  Task<void> turnStarted(const Json* turn) {
    if (started_) {
      co_await readyStep();
    } else {
      co_await announceThread();
    }
    const std::string* id = turn != nullptr ? LenientReader(*turn).string({"id"}) : nullptr;
    if (id == nullptr) co_return;
    pendingTurns_.insert(*id);
    StudioVoiceEvent event{StudioVoiceEvent::TurnStarted{*id}};
    co_await emit(std::move(event));
  }

  Task<void> itemCompleted(const LenientReader& read) {
    const Json* item = read.object({"item"});
    if (item == nullptr) co_return;
    const LenientReader itemRead(*item);
    const std::string* type = itemRead.string({"type"});
    const std::string* phase = itemRead.string({"phase"});
    const std::string* text = itemRead.string({"text"});
    if (type == nullptr || *type != "agentMessage" || (phase != nullptr && *phase == "commentary") || text == nullptr)
      co_return;
    std::string result = StudioThreadItems::strippingVoiceTag(*text);
    if (result.empty()) co_return;
    const std::string* turnID = read.string({"turnId"});
    StudioVoiceEvent event{StudioVoiceEvent::Result{
        std::move(result), turnID != nullptr ? std::optional<std::string>(*turnID) : std::nullopt}};
    co_await emit(std::move(event));
  }

  Task<void> announceThread() {
    if (announced_) co_return;
    announced_ = true;
    StudioVoiceEvent event{StudioVoiceEvent::Thread{thread_.roomThreadID}};
    co_await emit(std::move(event));
    if (!thread_.created || !title_ || title_->empty()) co_return;
    Json params = Json::object();
    params["threadId"] = thread_.runtimeID;
    params["name"] = *title_;
    try {
      client_.writeMessage(voiceMessage("voice-name", "thread/name/set", std::move(params)));
    } catch (const std::exception&) {
      // An unnamed thread keeps its place in the room all the same.
    }
  }

  Task<void> readyStep() {
    if (ready_) co_return;
    ready_ = true;
    client_.voice().readyForText = true;
    co_await announceThread();
    StudioVoiceEvent event{StudioVoiceEvent::Ready{}};
    co_await emit(std::move(event));
  }

  StudioCLI& client_;
  const StudioCLI::VoiceThread& thread_;
  std::optional<std::string> title_;
  bool monitorSideband_;
  const StudioVoiceEventHandler& onEvent_;

  bool started_ = false;
  bool sidebandConnected_ = false;
  bool announced_ = false;
  bool ready_ = false;
  bool transcriptDoneSeen_ = false;
  bool closing_ = false;
  std::set<std::string> pendingTurns_;
  StudioRecentVoiceLines recentLines_;
};

// Ends the voice stream however the session's loop ends.
struct VoiceStreamEnd {
  StudioCLI& client;
  ~VoiceStreamEnd() { client.endVoiceStream(); }
};

}  // namespace

Task<void> StudioCLI::startVoice(StudioVoiceOptions options, std::string offer, StudioVoiceEventHandler onEvent) {
  const std::shared_ptr<StudioCLI> self = shared_from_this();
  StudioVoiceOptions opening = options;
  const VoiceThread thread = co_await openVoiceThread(std::move(opening));
  if (thread.isForked()) {
    StudioVoiceEvent temporary{StudioVoiceEvent::TemporaryThread{}};
    co_await onEvent(std::move(temporary));
  }
  StudioRoleTexts recent = options.recentMessages;
  if (thread.snapshot) {
    StudioVoiceEvent existing{StudioVoiceEvent::ExistingThread{*thread.snapshot}};
    co_await onEvent(std::move(existing));
    if (StudioRoleTexts history = thread.snapshot->roleTexts(); !history.empty()) recent = std::move(history);
  }
  Json params = co_await startParamsOffLoop(options, thread.runtimeID, std::move(offer), !thread.created,
                                             std::move(recent));
  writeMessage(voiceMessage("voice-start", "thread/realtime/start", std::move(params)));
  voice_.thread = thread.runtimeID;
  // A stop asked for while the start went out was a stop of the server;
  // now the thread is known, the session is asked to stop too.
  if (voice_.stopping) stopVoice();

  const std::shared_ptr<VoiceStream> stream = openVoiceStream();
  const VoiceStreamEnd end{*this};
  VoiceSessionRun run(*this, thread, options.title, monitorSideband_, onEvent);
  for (;;) {
    VoiceStreamItem item = co_await stream->next();
    const bool over = co_await run.handle(std::move(item));
    if (over) co_return;
  }
}

void StudioCLI::stopVoice() {
  voice_.stopping = true;
  voice_.readyForText = false;
  if (!voice_.thread) {
    if (child_.running()) child_.stop(kStopGrace);
    return;
  }
  Json params = Json::object();
  params["threadId"] = *voice_.thread;
  try {
    writeMessage(voiceMessage("voice-stop", "thread/realtime/stop", std::move(params)));
  } catch (const std::exception&) {
    // The watchdog below ends the call all the same.
  }
  armVoiceStopWatchdog();
}

bool StudioCLI::sendVoiceText(std::string_view text) {
  const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return false;
  if (voice_.stopping || !voice_.readyForText || !voice_.thread || voice_.thread->empty()) return false;
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = trimmed;
  item["text_elements"] = Json::array();
  Json params = Json::object();
  params["threadId"] = *voice_.thread;
  params["input"] = Json::array({std::move(item)});
  try {
    writeMessage(voiceMessage("voice-text-" + Uuid::random().toString(), "turn/start", std::move(params)));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace hx
