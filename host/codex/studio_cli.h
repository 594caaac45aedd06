#pragma once

// A short-lived client of a private Codex app-server, started for one job (a
// history read, a room opening, a configuration write, a voice call) and
// closed at its end.
//
// Every operation is a task on the model loop. The server's output is read
// on a thread of the client, cut into lines there and handed to the loop in
// order; `nextLine()` and `call()` wait for those lines. Calls go one at a
// time: a response is matched against the id of the call in progress. The
// client has no time limits of its own: a caller bounds its job with
// `closeAfter(limit)`, a loop timer that closes the client, which makes the
// waiting read fail at once.
//
// Failures of the stream are PlatformFileError: fileReadUnknown when the
// output ends or a line passes 15,999,999 bytes, fileReadCorruptFile for a
// line that is not a JSON object, featureUnsupported for a response with
// neither a result nor an error object, fileWriteUnknown for a write to a
// closed or broken input. Error answers are StudioCLIError.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/chat/codex_model_config.h"
#include "host/codex/rpc_value.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"
#include "platform/runtime/unique_fd.h"

namespace hx {

class SerialWriter;

class StudioCLI : public std::enable_shared_from_this<StudioCLI> {
 public:
  // The longest output line read; a longer one fails the read.
  static constexpr std::size_t kMaxLineBytes = 15'999'999;
  // Grace between SIGTERM and SIGKILL for the server's process group.
  static constexpr Seconds kStopGrace{2.0};
  // How long a voice call may take to wind down after it asked the server to
  // stop the voice conversation.
  static constexpr Seconds kVoiceStopGrace{3.5};

  struct Options {
    std::string cliPath;
    std::string directory;   // the project folder, the server's current folder
    std::string helperPath;  // the terminal helper
    // The realtime sideband: the server's standard error is read and
    // RUST_LOG asks it to report its realtime connection there.
    bool monitorSideband = false;
    // Runs the server with -c model_provider="openai".
    bool openAIProvider = false;
  };

  // What the voice paths are told besides the output lines.
  struct VoiceStreamItem {
    enum class Kind { rawLine, sidebandConnected, sidebandFailed };
    Kind kind = Kind::rawLine;
    std::string line;  // for rawLine

    friend bool operator==(const VoiceStreamItem&, const VoiceStreamItem&) = default;
  };

  // The state of a voice call that the voice paths keep on the client.
  struct VoiceState {
    std::optional<std::string> thread;
    bool stopping = false;
    bool readyForText = false;
    std::optional<std::string> activeBackendTurnID;
    bool startingBackendTurn = false;
    std::optional<std::string> queuedBackendInput;
  };

  // A server request that arrives while a call waits: the whole message
  // object and its id. Without a handler the request is refused.
  using ServerRequestHandler = std::function<void(const RPCObject& request, const RPCValue& id)>;
  using VoiceStreamSink = std::function<void(const VoiceStreamItem& item)>;

  // Checks the CLI, the helper and the folder (in that order), and starts
  // the server. Throws StudioLaunchError.
  static Task<std::shared_ptr<StudioCLI>> launch(EventLoop& loop, Options options);

  ~StudioCLI();
  StudioCLI(const StudioCLI&) = delete;
  StudioCLI& operator=(const StudioCLI&) = delete;

  // The handshake ("initialize", then "initialized"); once, before the
  // first call. Gives the server's answer ("userAgent", …).
  Task<RPCObject> initialize();
  // Sends a request (ids count from 1) and waits for its response; returns
  // its result object or throws StudioCLIError for its error. Notifications
  // and responses to other ids that come first are skipped; server requests
  // go to `onServerRequest` or are refused.
  Task<RPCObject> call(std::string method, RPCObject params, ServerRequestHandler onServerRequest = {});
  // The handshake, then the user's model settings (see
  // CodexModelConfig::load): the summary and the user layer's configuration
  // file. Runs on a fresh client only.
  struct ModelConfig {
    CodexModelConfigSummary summary;
    std::optional<std::string> file;
  };
  Task<ModelConfig> applyModelConfig(std::optional<CodexConfigEdit> edit);
  // The handshake, then every visible model.
  Task<std::vector<CodexModelOption>> initializeAndListModels();
  // The next line of the server's output, without its line feed.
  Task<std::string> nextLine();

  // Writes one answer to a server request. A write failure fails the next
  // read, where the broken pipe shows anyway.
  void respond(const RPCValue& id, const RPCObject& result);
  // Refuses a server request: {"id": id, "error": {"code": -32601,
  // "message": "Request unavailable in this client"}}.
  void rejectServerRequest(const RPCValue& id);
  // Writes one message object as one line (the voice paths' own requests,
  // whose text ids never satisfy a call).
  void writeMessage(const RPCObject& message);

  // A watchdog for the caller's job: closes the client after `limit` on the
  // loop's clock unless the timer is dropped first. Holds the client weakly.
  Timer closeAfter(Seconds limit);
  // Ends the client: clears the voice state, closes the server's input,
  // stops its whole process group (SIGTERM, SIGKILL after kStopGrace; the
  // loop reaps it) and fails a waiting read at once. Idempotent.
  void close();
  bool isClosed() const { return closed_; }
  // The server's process id (also its process group).
  pid_t pid() const { return child_.pid(); }

  // Closes the client kVoiceStopGrace from now unless it closes first;
  // arming it again replaces the earlier timer.
  void armVoiceStopWatchdog();
  VoiceState& voice() { return voice_; }
  // Told of output lines by the voice paths and of the sideband's state.
  void setVoiceStreamSink(VoiceStreamSink sink) { voiceStreamSink_ = std::move(sink); }
  bool sidebandConnectedObserved() const { return sidebandConnectedObserved_; }
  bool sidebandFailureObserved() const { return sidebandFailureObserved_; }
  // One line of the server's standard error: notes and reports a realtime
  // sideband that connected or failed. Never logged.
  void observeSidebandLine(std::string_view line);
  // What a standard-error line says of the sideband, if anything: lines
  // about retrying count only once the retries are exhausted.
  static std::optional<VoiceStreamItem::Kind> sidebandEvent(std::string_view line);

  // The handler that keeps server requests unanswered, in order, for a
  // caller that answers them after the call.
  static ServerRequestHandler collectServerRequest(std::shared_ptr<std::vector<RPCObject>> pending);

 private:
  struct Channel;

  StudioCLI(EventLoop& loop, ChildProcess child);
  void startStreams(bool monitorSideband);
  void writeLine(std::string line);
  void lineArrived(std::string line);
  void streamFailed(std::exception_ptr error);

  EventLoop& loop_;
  ChildProcess child_;
  std::shared_ptr<Channel> channel_;
  std::unique_ptr<SerialWriter> writer_;
  UniqueFd stopReader_;
  std::int64_t sequence_ = 0;
  bool closed_ = false;

  // Lines read and not yet taken; the failure that comes after them.
  std::deque<std::string> lines_;
  std::exception_ptr failure_;
  std::optional<Completion<std::string>> waiter_;

  VoiceState voice_;
  Timer voiceStopWatchdog_;
  VoiceStreamSink voiceStreamSink_;
  bool sidebandConnectedObserved_ = false;
  bool sidebandFailureObserved_ = false;
};

}  // namespace hx
