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

#include <array>
#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/chat/chat_approval.h"
#include "core/chat/codex_model_config.h"
#include "host/codex/cli/arrival_queue.h"
#include "host/codex/cli/studio_cli_result.h"
#include "host/codex/cli/studio_cli_thread_snapshot.h"
#include "host/codex/cli/studio_desktop_continuation.h"
#include "host/codex/cli/studio_desktop_delivery.h"
#include "host/codex/cli/studio_turn_patch.h"
#include "host/codex/cli/studio_voice_event.h"
#include "host/codex/cli/studio_voice_options.h"
#include "host/codex/rpc/rpc_value.h"
#include "host/codex/rpc/studio_errors.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"
#include "platform/runtime/unique_fd.h"

namespace hx {

class SerialWriter;

// A question of a running turn, as the caller's question handler gets it.
struct StudioPendingQuestion {
  std::string id;
  std::string text;
  // The labels of the offered answers, in the server's order; may be empty.
  std::vector<std::string> options;

  friend bool operator==(const StudioPendingQuestion&, const StudioPendingQuestion&) = default;
};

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
    // Where thread snapshots look up update times and stored turn patches;
    // empty functions take Codex's default home, the host's data folder and
    // the system clock.
    StudioCLIThreadSnapshot::Sources historySources;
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

  // The thread a voice call talks to: the room's thread, a new one, or an
  // ephemeral fork of the room's thread while another client writes it.
  struct VoiceThread {
    std::string runtimeID;
    std::string roomThreadID;
    bool created = false;
    // A short recent history (none for a new thread).
    std::optional<StudioCLIThreadSnapshot> snapshot;
    bool isForked() const { return runtimeID != roomThreadID; }
  };

  // A server request that arrives while a call waits: the whole message
  // object and its id. Without a handler the request is refused.
  using ServerRequestHandler = std::function<void(const RPCObject& request, const RPCValue& id)>;
  // Asks the user to approve; true when they accept.
  using ApprovalHandler = std::function<Task<bool>(ChatApproval approval)>;
  // Asks the user the questions; the answers by question id, or nothing when
  // the user gave none.
  using QuestionHandler = std::function<Task<std::optional<std::map<std::string, std::string>>>(
      std::vector<StudioPendingQuestion> questions)>;

  // The largest approval detail (pretty-printed JSON) shown to the user;
  // anything longer is declined unseen.
  static constexpr std::size_t kMaxApprovalDetailBytes = 12'000;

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

  // Thread history (every reader but the last runs initialize() first).
  // Room opening: the whole thread.
  Task<StudioCLIThreadSnapshot> initializeAndReadThread(std::string threadID, bool fullText);
  // History sync: the newest turns, back to `afterTurnID`, to turns that
  // completed before `sinceMs`, or 40 turns; the whole thread on a server
  // without turn paging.
  Task<StudioCLIThreadSnapshot> readThreadHistory(std::string threadID, std::optional<std::string> afterTurnID,
                                                  std::optional<std::int64_t> sinceMs, bool includeTurnChanges);
  // One page of at most 20 lines older than `cursor` (the newest without),
  // with the next page's cursor. A cursor whose line is gone fails with
  // PlatformFileError fileReadCorruptFile.
  Task<StudioCLIThreadSnapshot> readHistoryPage(std::string threadID, std::optional<ChatHistoryCursor> cursor,
                                                std::optional<Uuid> headLineID, std::optional<std::string> afterTurnID,
                                                bool includeTurnChanges);
  // The state of the thread's newest turn (unfinished, retained,
  // interrupted or unknown); never throws. Needs an initialised client.
  Task<StudioWriterConflict::Kind> latestTurnConflict(std::string threadID);
  // "thread/read" with the turns, parsed; needs an initialised client.
  Task<StudioCLIThreadSnapshot> readThread(std::string threadID, bool fullHistory, bool includeChanges);
  StudioCLIThreadSnapshot buildThreadSnapshot(const Json& thread, std::string_view threadID, bool fullHistory,
                                              bool includeChanges) const;
  // `sources` with Codex's default home, the host's data folder and the
  // system clock where a look-up is missing.
  static StudioCLIThreadSnapshot::Sources withDefaultHistorySources(StudioCLIThreadSnapshot::Sources sources);

  // Voice: initializes, then resumes, starts or forks the call's thread and
  // reads its recent history. Throws the client's errors, StudioVoiceError
  // busyThread, or fileReadCorruptFile for an answer without a thread id.
  Task<VoiceThread> openVoiceThread(StudioVoiceOptions options);
  // openVoiceThread, names a new thread, and marks the client ready for
  // voice text.
  Task<VoiceThread> prepareVoiceThread(StudioVoiceOptions options);

  // The next line of the server's output, without its line feed.
  Task<std::string> nextLine();

  // Writes one answer to a server request. A write failure fails the next
  // read, where the broken pipe shows anyway.
  void respond(const RPCValue& id, const RPCObject& result);
  // Refuses a server request: {"id": id, "error": {"code": -32601,
  // "message": "Request unavailable in this client"}}.
  void rejectServerRequest(const RPCValue& id);
  // Answers a server request collected while following a turn: approvals
  // and questions of the followed thread and turn with a result (asking the
  // user through the handlers where needed), everything else with the
  // refusal. A request without an id is dropped. Throws when the reply
  // cannot be serialised or written.
  Task<void> answerServerRequest(RPCObject request, std::string threadID, std::optional<std::string> turnID,
                                 ApprovalHandler onApproval, QuestionHandler onQuestions);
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
  // The command-line tool the server runs (Options::cliPath).
  const std::string& cliPath() const { return cliPath_; }

  // Closes the client kVoiceStopGrace from now unless it closes first;
  // arming it again replaces the earlier timer.
  void armVoiceStopWatchdog();
  bool voiceStopWatchdogPending() const { return voiceStopWatchdog_.pending(); }
  VoiceState& voice() { return voice_; }
  // The voice paths' stream: the sideband's reports seen so far (connected,
  // then failed), the output lines not read yet, and from now on every
  // output line and sideband report as it arrives, ended by the client's
  // read failure. Output lines no longer reach nextLine() until
  // endVoiceStream().
  using VoiceStream = ArrivalQueue<VoiceStreamItem>;
  std::shared_ptr<VoiceStream> openVoiceStream();
  bool hasVoiceStream() const { return voiceStream_ != nullptr; }
  bool sidebandConnectedObserved() const { return sidebandConnectedObserved_; }
  bool sidebandFailureObserved() const { return sidebandFailureObserved_; }
  // One line of the server's standard error: notes and reports a realtime
  // sideband that connected or failed. Never logged.
  void observeSidebandLine(std::string_view line);
  // What a standard-error line says of the sideband, if anything: lines
  // about retrying count only once the retries are exhausted.
  static std::optional<VoiceStreamItem::Kind> sidebandEvent(std::string_view line);

  // --- Codex's own realtime voice (studio_cli_voice.cpp) ---------------------
  // One client serves one call (launched with monitorSideband and
  // openAIProvider); the caller closes it after startVoice returns or throws.

  // Opens the call's thread, starts the realtime session with the device's
  // SDP offer and reports the session through `onEvent`, each event awaited
  // before the next output line is taken: the thread, its history, the SDP
  // answer, transcript lines, turns and their results, readiness and the
  // end. Returns when the session closed; throws the opening's errors, a
  // StudioVoiceError for a failed session, a read failure when the output
  // ends (after close() too), or the parse error of a line. The session
  // keeps the client until it ends.
  Task<void> startVoice(StudioVoiceOptions options, std::string offer, StudioVoiceEventHandler onEvent);
  // Asks the session to end ("thread/realtime/stop") and closes the client
  // kVoiceStopGrace later unless the session ends first; before the thread
  // is recorded it stops the server instead, and the start fails.
  void stopVoice();
  // Starts a turn with the typed text on the call's thread; false when the
  // text is blank, the session is not ready or stopping, or the line could
  // not be written.
  bool sendVoiceText(std::string_view text);
  // Drops the voice stream, readiness for text and the stop watchdog; every
  // end of a voice or backend loop runs it.
  void endVoiceStream();

  // --- Backend turns of a call served by another speech model ---------------
  // (studio_cli_backend.cpp) On a client readied by prepareVoiceThread: at
  // most one turn starting or running, at most one request waiting (the
  // latest).

  // Runs the request (trimmed) inside the delegation envelope; true when it
  // started, waits, or interrupted the running turn to run next.
  bool delegateToBackend(std::string_view request);
  // Starts a turn with the text, or keeps it as the one waiting request
  // (interrupting a running turn); false for a blank text, a client not
  // ready or stopping, or a turn that could not be written.
  bool startBackendTurn(std::string_view text);
  // Drops the waiting request and interrupts the running turn; true when
  // the interrupt was written.
  bool interruptBackend();
  // Reports the turns of `threadID` through `onEvent` (turnStarted, result,
  // turnCompleted), refuses server requests and starts the waiting request
  // when a turn completes. Returns when the output ends or the client
  // closes, after resetBackendState(); throws nothing but Cancelled. Keeps
  // the client until it returns.
  Task<void> runBackendEvents(std::string threadID, StudioVoiceEventHandler onEvent);
  // Clears readiness for text and the backend turn state.
  void resetBackendState();

  // --- Delivering one message (studio_cli_delivery.cpp) -----------------------

  // One message for a thread of this client: text and files, where it goes,
  // with which settings, and who is told what along the way. Every callback
  // is awaited before the delivery reads on.
  struct Delivery {
    // The project folder: the thread's working folder, whose configuration
    // is read.
    std::filesystem::path cwd;
    // None: a new thread.
    std::optional<std::string> threadID;
    std::string text;
    // Used when followCodex is false.
    std::optional<std::string> model;
    std::optional<std::string> effort;
    // How the user reads the chat, for the developer instructions.
    std::string channelName;
    // For a newly started thread.
    std::optional<std::string> threadName;
    std::vector<std::string> imagePaths;
    std::vector<std::string> audioPaths;
    // A message continuing a chat another Codex client owns.
    std::optional<StudioDesktopContinuation> desktopContinuation;
    std::optional<Uuid> clientMessageID;
    // Model and effort from the Codex configuration, and the turn's diffs
    // recorded.
    bool followCodex = false;
    // Told when the message went to the thread's server-side queue.
    std::function<Task<void>(std::string status)> onStatus;
    std::function<Task<void>(std::string threadID, std::string turnID)> onTurnStarted;
    std::function<Task<void>(std::string threadID, std::string turnID, StudioTurnPatch patch)> onTurnChange;
    ApprovalHandler onApproval;
    QuestionHandler onQuestions;
  };

  // Replies longer than this many characters are cut.
  static constexpr std::size_t kReplyCharacters = 32'000;
  // A server's refusal shows this many characters of its message.
  static constexpr std::size_t kDeclinedCharacters = 200;
  // The pause before resuming a thread again whose other writer may be
  // letting go.
  static constexpr Seconds kWriterReleasePause{0.5};

  // Starts or resumes the thread, names a new one, starts a turn with the
  // message and follows it to its end (answering the server's requests,
  // recording diffs), or hands the message to the queue of a thread another
  // client holds. Runs the handshake itself and owns every output line
  // meanwhile. Never throws: a failure is a result with the user's text.
  Task<StudioCLIResult> deliverMessage(Delivery delivery);
  // A delivery's input items: the text (when not blank), the files the
  // model takes (any, without a model option), a note naming the others,
  // else a placeholder.
  static Json deliveryInput(const std::string& text, const std::vector<std::string>& imagePaths,
                            const std::vector<std::string>& audioPaths,
                            const std::optional<CodexModelOption>& model);
  // `result` after `failure`: not successful, with the user's text.
  static StudioCLIResult failedDelivery(StudioCLIResult result, const std::exception_ptr& failure);

  // --- Hand-over to the thread's server-side queue ---------------------------
  // (studio_cli_queue.cpp) When another writer holds a thread, a delivery
  // puts its message on the thread's queue and waits for the turn it starts.

  // Waits before the resume attempts of awaitQueuedTurn: the first before
  // the first attempt, the others after each refusal.
  static constexpr std::array<Seconds, 4> queuedTurnResumeDelays{Seconds(2), Seconds(5), Seconds(7), Seconds(15)};
  // How long after the start the started turn is searched for.
  static constexpr Seconds kQueuedTurnSearchLimit{20};
  // Polls while the turn is searched for / once it is known.
  static constexpr Seconds kQueuedTurnSearchInterval{1};
  static constexpr Seconds kQueuedTurnFollowInterval{3};

  // Checks that the thread may take a queued message (same folder, empty
  // queue, newest turn finished), records the message in the receipts and
  // adds it with "thread/queue/add". Throws StudioWriterConflict (waiting,
  // unavailable, differentDirectory, or the newest turn's state) when the
  // thread cannot take it now. Needs an initialised client.
  Task<StudioDesktopDelivery> submitToServerQueue(StudioDesktopContinuation continuation, std::string threadID,
                                                  std::filesystem::path cwd, Json input);
  // After a hand-over: becomes the thread's writer once the other lets go
  // (four tries), starts the queued submission and follows its turn to the
  // end, answering the turn's approvals and questions between polls. Returns
  // quietly whenever the queue no longer holds just this message or the
  // other writer keeps the thread.
  Task<void> awaitQueuedTurn(std::string queueID, StudioDesktopContinuation continuation, RPCObject resumeParams,
                             ApprovalHandler onApproval, QuestionHandler onQuestions);
  // Whether the app-server's process still runs.
  bool isServerRunning() const { return child_.running(); }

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
  StudioCLIThreadSnapshot::Sources historySources_;
  std::string cliPath_;
  std::shared_ptr<Channel> channel_;
  std::unique_ptr<SerialWriter> writer_;
  UniqueFd stopReader_;
  std::int64_t sequence_ = 0;
  bool closed_ = false;

  // Lines read and not yet taken; the failure that comes after them.
  ArrivalQueue<std::string> lines_;

  bool monitorSideband_ = false;
  VoiceState voice_;
  Timer voiceStopWatchdog_;
  std::shared_ptr<VoiceStream> voiceStream_;
  bool sidebandConnectedObserved_ = false;
  bool sidebandFailureObserved_ = false;
};

}  // namespace hx
