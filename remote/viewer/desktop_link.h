#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/relay/relay_credentials.h"
#include "common/relay/relay_transport.h"
#include "common/terminal/remote_terminal.h"
#include "core/codec/uuid.h"
#include "core/media/desktop_connection_state.h"
#include "core/media/desktop_recovery_plan.h"
#include "core/protocol/computer_wording.h"
#include "core/protocol/input_event.h"
#include "core/protocol/session_request.h"
#include "core/protocol/signal_message.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"
#include "platform/webrtc/peer_connection.h"
#include "remote/viewer/desktop_access_client.h"
#include "remote/viewer/desktop_frame.h"
#include "remote/viewer/desktop_video_receiver.h"

namespace hx {

class DesktopInputSender;
class DesktopSignal;
class RelaySession;
struct SessionMessage;
class RTCSession;

// The viewer's link to one paired computer's desktop. It signs in to the
// relay on the "desktop" endpoint with the computer's stored credentials,
// greets the computer over a sealed session and talks to it with desktop
// signal messages: once the host's greeting ("authenticated") comes, it asks
// for the session (the request, with what is left of the attempt's time
// budget); the host's "started" and offer make the session's viewer end,
// whose answer and candidates go back while the host's come in. The video
// the host sends is decoded on the decoding thread and each picture handed
// to `present` there.
//
// The person's input goes into the session (DesktopInputSender), aimed at
// the surface the host announces. Where the host offers a remote terminal,
// `openTerminal` opens a terminal window here whose frames travel as the
// session's terminal messages; the session's end closes it.
//
// Where the host offers remote unlock and the link has its unlock key's
// parts, the host's greeting hands the signal to a DesktopAccessClient,
// which starts the session itself on an unlocked computer and otherwise
// raises the unlock prompt (`accessFlags`, `answerUnlockPrompt`); "Lock computer"
// is `lock`, and the computer's lock closes the link.
//
// The session is kept alive as the host's lease expects: a signal "ping"
// and a heartbeat on the control channel every 5 s. A computer that says
// nothing on the signal for 15 s, from the attempt's start or its last
// message on (its Halvix Host left the relay, froze, or lost this device's
// session), is lost: the link connects again. A link that closes
// shows its reason and, unless the host ended the session or refused the
// credentials for good, connects again after the recovery plan's wait.
//
// Lives on one loop; its callbacks run there.
class DesktopLink {
 public:
  static constexpr Seconds kKeepAliveInterval{5};
  // Silence from the computer, on the signal and the session's channel alike
  // (pings and heartbeats unanswered), after which the computer is lost.
  static constexpr Seconds kSilenceLimit{15};
  static constexpr const char* kConnecting = "Connecting…";
  static constexpr const char* kStarting = "Starting the session…";
  static constexpr const char* kConnected = "Connected";
  static constexpr const char* kEnded = "The computer ended the session.";
  static constexpr const char* kLost = "Connection lost.";
  // Why the Terminal button opens nothing.
  static constexpr const char* kTerminalNeedsSession =
      "The terminal opens once the computer's desktop shows here. Try again when it does.";
  static constexpr const char* kNoHostTerminal =
      "The computer offers no terminal: its Halvix Host has no HalvixTerminal beside it. Reinstall "
      "Halvix there.";
  static constexpr const char* kNoLocalTerminal =
      "No terminal program here: install xterm (or another x-terminal-emulator), then try again.";
  static constexpr const char* kNoTerminalHelper =
      "HalvixTerminal is missing beside Halvix Remote on this device. Reinstall Halvix, then try "
      "again.";
  static constexpr const char* kTerminalFailed = "The terminal window did not open: ";
  // The computer locked at this device's request, or the person turned the
  // unlock prompt down.
  static constexpr const char* kLocked = ComputerWording::locked.data();

  struct Parts {
    RelayCredentials credentials;
    RelayTransport::Environment environment;
    // The session to ask for; its time budget is set for each attempt.
    SessionRequest request;
    // The video's own thread.
    EventLoop& decoding;
    // Every decoded picture, on the decoding thread.
    std::function<void(DesktopFrame)> present;
    // The process's engine; WebRTCFactoryConfig::makeFactory when null.
    std::shared_ptr<webrtc::PeerConnectionFactory> factory;
    // The remote terminal's viewer end; without a launcher there is none.
    RemoteTerminal::Options terminal;
    // Remote unlock's key and confirmation; without them the session is
    // asked for at once, as from a computer without remote unlock.
    std::optional<LockedUseClient::Parts> unlock;
  };

  // The unlock prompt and the lock button.
  struct AccessFlags {
    bool showUnlockPrompt = false;
    bool supportsLock = false;
    friend bool operator==(const AccessFlags&, const AccessFlags&) = default;
  };

  // What the viewer shows in its status line.
  struct Status {
    DesktopConnectionState::Phase phase = DesktopConnectionState::Phase::idle;
    std::string text;
    friend bool operator==(const Status&, const Status&) = default;
  };

  DesktopLink(EventLoop& loop, Parts parts);
  ~DesktopLink();
  DesktopLink(const DesktopLink&) = delete;
  DesktopLink& operator=(const DesktopLink&) = delete;

  std::function<void(const Status&)> onStatus;
  // The access flags changed.
  std::function<void()> onAccess;
  // The computer greeted this device under its own name.
  std::function<void(const std::string& hostName)> onGreeted;

  void start();
  // Ends the session and the connection; nothing connects again.
  void stop();

  const Status& status() const { return status_; }
  const DesktopConnectionState& state() const { return state_; }
  // The video so far (of the current session's receiver).
  DesktopVideoReceiver::Counters videoCounters() const;
  // The codec of the video the current session receives ("H264", "H265",
  // "VP9", "AV1"); empty before its track came.
  const std::string& videoCodec() const { return videoCodec_; }
  // The session's viewer end while one runs.
  const std::shared_ptr<RTCSession>& session() const { return session_; }

  // Whether a session runs that takes input now.
  bool takesInput() const { return inputSender_ != nullptr; }
  // One event of the person's; dropped while no session runs. A release of
  // everything goes before any input still queued.
  void sendInput(const InputEvent& event);
  // Where the pointer is in the session: the point of the last move, button
  // or scroll sent (the middle before any).
  NormalizedPoint pointer() const { return pointer_; }

  // Whether the computer offers a remote terminal and this device can show one.
  bool offersTerminal() const;
  // Opens a terminal window on the computer's shell; why it cannot (no
  // session yet, no terminal offered, the window did not open) shows as the
  // status.
  void openTerminal();

  AccessFlags accessFlags() const;
  // The unlock prompt closed: "Unlock and connect" when `unlock`, else
  // "Cancel", which closes the link. Either way the prompt is gone.
  void answerUnlockPrompt(bool unlock);
  // "Lock computer".
  void lock();
  // Whether the running session came from a remote unlock.
  bool privateSession() const { return access_ && access_->privateSession(); }

 private:
  void connect();
  void receive(const SignalMessage& message);
  void receive(const SessionMessage& message);
  void greeted(const HostCapabilities& capabilities);
  void startSession(const Uuid& sessionID);
  void keepAlive();
  void firstPicture();
  // Tears the connection down; `retry` connects again after the plan's wait.
  void lose(const std::string& reason, bool retry);
  void close(const std::string& reason, bool retry);
  void teardown();
  void setStatus(std::string text);

  EventLoop& loop_;
  Parts parts_;
  Status status_;
  DesktopConnectionState state_;
  DesktopRecoveryPlan plan_;
  bool running_ = false;
  bool losing_ = false;
  std::optional<MonotonicTime> attemptStarted_;
  // When the computer's signal last said anything.
  MonotonicTime lastHeard_{};
  std::int64_t codecFailures_ = 0;
  std::string videoCodec_;
  bool hostOffersTerminal_ = false;
  NormalizedPoint pointer_{0.5, 0.5};

  std::shared_ptr<RelayTransport> transport_;
  // The service's ICE servers (its STUN servers), as its connection last
  // announced them: without them a session has host candidates only, and a
  // computer behind another NAT stays out of reach.
  std::vector<RelayICE> ice_;
  std::shared_ptr<RelaySession> relaySession_;
  std::shared_ptr<DesktopSignal> signal_;
  std::shared_ptr<RTCSession> session_;
  std::shared_ptr<DesktopVideoReceiver> receiver_;
  std::unique_ptr<DesktopInputSender> inputSender_;
  std::unique_ptr<RemoteTerminal> terminal_;
  std::unique_ptr<DesktopAccessClient> access_;
  Timer keepAlive_;
  Timer reconnect_;
  Lifetime lifetime_;
};

}  // namespace hx
