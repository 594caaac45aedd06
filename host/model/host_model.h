#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/desktop/rtc_session.h"
#include "common/relay/desktop_signal.h"
#include "common/terminal/remote_terminal.h"
#include "core/base/time.h"
#include "core/base/user_defaults.h"
#include "core/codec/url.h"
#include "core/codec/uuid.h"
#include "core/media/desktop_session_lease.h"
#include "core/protocol/capture_surface.h"
#include "core/protocol/cursor_state.h"
#include "core/protocol/clipboard_assembler.h"
#include "core/protocol/desktop_experience_mode.h"
#include "core/protocol/desktop_failure_reason.h"
#include "core/protocol/desktop_lock_state.h"
#include "core/protocol/display_safety_state.h"
#include "core/protocol/host_capabilities.h"
#include "core/protocol/session_request.h"
#include "core/protocol/video_quality.h"
#include "host/capture/screen_capture.h"
#include "host/clipboard/mac_clipboard_stream.h"
#include "host/display/virtual_display_bridge.h"
#include "host/input/input_injector.h"
#include "host/model/host_locked_use.h"
#include "host/model/host_snapshot.h"
#include "host/model/host_update_readiness.h"
#include "host/model/network_status_model.h"
#include "host/model/permission_guide.h"
#include "host/relay/host_service.h"
#include "host/simulator/simulator_window.h"
#include "platform/capture/screen_capture_source.h"
#include "platform/cursor/cursor_source.h"
#include "platform/input/event_sink.h"
#include "platform/lockeduse/screen_state_rules.h"
#include "platform/loginitem/login_item.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/permissions/permission_probe.h"
#include "platform/power/display_sleep.h"
#include "platform/power/system_power.h"
#include "platform/power/user_activity.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/loop_thread.h"
#include "platform/runtime/task.h"
#include "platform/windowlist/window_list.h"

namespace hx {

// One open desktop signal channel of a device.
struct HostPeer {
  // The device has asked about locked use.
  bool lockedUseNegotiated = false;
  std::shared_ptr<DesktopSignal> wire;
  std::optional<DeviceIdentity> device;
  // When a signal last arrived.
  MonotonicTime lastSeen;
};

// The size a capture was started with; the capture recovery falls back to
// it after a failed resize.
struct CapturedDisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool hiDPI = false;
  friend bool operator==(const CapturedDisplayMode&, const CapturedDisplayMode&) = default;
};

// The host's central model: the user's settings, the relay service, the
// devices' signal channels and the one desktop session, the permissions, the
// power assertion and the timers. Lives on the model loop; every operation,
// callback and task of it runs there. Views observe its snapshot and call its
// operations.
class HostModel {
 public:
  // User defaults the model keeps.
  static constexpr const char* kAddressKey = "gateway.address";
  static constexpr const char* kEnabledKey = "host.enabled";
  static constexpr const char* kLoginConfiguredKey = "host.loginConfigured";
  // Why a start was refused: no relay address, or one the host cannot use.
  static constexpr const char* kNoAddressText = "No relay address is set. Enter one under Connection in Settings.";
  static constexpr const char* kInvalidAddressText = "Enter a valid HTTPS server address.";
  // The official relay address chosen for this installation.
  static constexpr const char* kServiceURLKey = "HXServiceURL";
  // Set to "1", the physical displays stay on whatever a device asks.
  static constexpr const char* kKeepDisplaysVariable = "HX_KEEP_DISPLAYS";
  static constexpr const char* kDisplayAssertionName = "Halvix virtual desktop";
  // The name of the idle-sleep assertion of a switched-on host.
  static constexpr const char* kIdleAssertionName = "Halvix unattended host";
  static constexpr Seconds kHealthInterval{1.0};
  static constexpr Seconds kCursorInterval{0.05};
  // An unchanged cursor is sent again this often, in case the pointer
  // channel, which does not resend, lost it; a change goes at the next tick.
  static constexpr Seconds kCursorRepeatInterval{0.1};
  static constexpr Seconds kStartBackoff{5};
  static constexpr Seconds kLossBackoff{2};
  // Where the virtual-display bridge keeps the physical displays it switched
  // off, in the data folder.
  static constexpr const char* kSavedDisplaysFile = "saved-displays.json";
  // More open signal channels than this are closed at once.
  static constexpr std::size_t kMaxPeers = 8;
  // Display changes settle this long before the session follows them; a
  // session on a display it just made or removed waits as long before it
  // captures.
  static constexpr Seconds kDisplaySettle{0.5};
  // A clipboard file the device did not size is at most this large.
  static constexpr std::int64_t kDefaultPeerFileByteLimit = 16777216;
  static constexpr Seconds kClipboardWatchInterval{0.3};
  // An immediate capture restart still lets the old stream go first.
  static constexpr Seconds kImmediateRestartDelay{0.3};
  // Delayed capture restarts after the last good frame before giving up.
  static constexpr int kMaxRecoveryAttempts = 3;
  // A peer other than the session's that said nothing this long is closed.
  static constexpr Seconds kPeerSilence{30};
  static constexpr int kPermissionTicks = 5;
  // A cursor image whose PNG reaches this size is not sent.
  static constexpr std::size_t kMaxCursorPNGBytes = 16384;
  // The window classes (WM_CLASS) of the file managers whose selection a
  // copy chord puts on the clipboard as files.
  static constexpr std::array<const char*, 7> kFileManagers = {"org.gnome.Nautilus", "Thunar", "Nemo", "Caja",
                                                               "dolphin", "pcmanfm", "pcmanfm-qt"};
  // How often a followed Simulator window is looked for.
  static constexpr Seconds kSimulatorCheck{0.75};
  // Named to the system while a capture starts.
  static constexpr const char* kUserActivityName = "Halvix remote session";
  // How a display changed, as the display change watch reports it.
  static constexpr std::uint32_t kDisplayModeChanged = 0x8;
  static constexpr std::uint32_t kDisplayAdded = 0x10;
  static constexpr std::uint32_t kDisplayRemoved = 0x20;

  // Makes the relay service for an address and enrolment token; throws with
  // the text to show when it cannot.
  using ServiceMaker = std::function<std::unique_ptr<HostService>(const Url&, const std::string& bootstrapToken)>;

  // What desktop sessions are made of. Missing pieces make a session
  // refuse to start (the program has them all when it has a display).
  struct Desktop {
    // The process's WebRTC factory; null: the sessions' own.
    std::shared_ptr<webrtc::PeerConnectionFactory> factory;
    // The encoders besides the host's HEVC one (H.264, the engine's).
    DesktopVideoEncoderFactory::Codecs encoders;
    // A screen to capture, one per capture.
    std::function<std::shared_ptr<capture::ScreenCaptureSource>()> captureSource;
    // Where a session's input goes, one per session; used on the input queue.
    std::function<std::shared_ptr<input::EventSink>()> eventSink;
    // The displays as the injector maps pointer positions, on the input queue.
    std::shared_ptr<display::DisplayGeometry> inputDisplays;
    // Why there is no eventSink, where the desktop shares its screen but
    // offers no way to move the mouse or type; sessions are refused with it.
    std::optional<std::string> inputUnavailable;
    // The Simulator window to follow (a preferred device model, the window
    // followed now); unset: none is ever found.
    std::function<Task<std::optional<SimulatorWindow>>(std::optional<std::string>, std::optional<SimulatorWindow>)>
        findSimulatorWindow;
    // The followed window's touch target with its digitizer, made off the
    // model's own work; null when the digitizer cannot be made. Unset: none
    // can be.
    std::function<Task<std::shared_ptr<SimulatorTarget>>(SimulatorWindow)> makeSimulatorTarget;
    // Which window has the keyboard, on the model loop.
    std::shared_ptr<WindowList> windows;
    // The pointer and cursor image, on the model loop.
    std::shared_ptr<cursor::CursorSource> cursor;
    std::shared_ptr<UserActivity> userActivity;
    // Keeps the screen awake while the physical displays are off for a
    // private session.
    std::shared_ptr<DisplaySleep> displaySleep;
    // Whether the user's screen is locked, read afresh, with the reason when
    // it is unknown; unset reads as unknown.
    std::function<lockeduse::ScreenReading()> screenState;
    // Tests give their own loops for the model's three queues (capture
    // video, encode feed, input delivery); the model otherwise runs a
    // thread for each.
    EventLoop* videoQueue = nullptr;
    EventLoop* encodeFeed = nullptr;
    EventLoop* inputQueue = nullptr;
  };

  // What the model is made of; tests give fakes.
  struct Parts {
    Folders folders;
    UserDefaults& defaults;
    std::unique_ptr<LoginItem> loginItem;
    std::unique_ptr<SystemPower> power;
    std::unique_ptr<PermissionProbe> permissions;
    std::unique_ptr<HostLockedUse> lockedUse;
    std::unique_ptr<NetworkStatusModel> network;
    std::unique_ptr<PermissionGuide> permissionGuide;
    // The process's clipboard; none without a display.
    Pasteboard* pasteboard = nullptr;
    // The X server's displays; none without a display.
    std::shared_ptr<display::DisplayServer> displayServer;
    // Starts the shared Codex server's upkeep; returns at once.
    std::function<void()> activateCodex;
    ServiceMaker makeService;
    // The file holding the one-time enrolment token (HX_BOOTSTRAP_FILE).
    std::optional<std::filesystem::path> bootstrapFile;
    // What devices are told this host can do beyond its parts: an overview
    // of its windows, Simulator windows to follow, the terminal helper, the
    // HEVC encoder.
    bool overviewAvailable = false;
    bool simulatorWindowsAvailable = false;
    std::function<bool()> terminalAvailable;
    std::function<bool()> hevcEncoderAvailable;
    // This machine's name for the greeting; "Mac" when it returns none.
    std::function<std::string()> hostName;
    Desktop desktop;
  };

  // With `testRun` the model only takes its initial values: no hook,
  // observer, timer, permission read or start.
  HostModel(EventLoop& loop, Parts parts, bool testRun = false);
  ~HostModel();
  HostModel(const HostModel&) = delete;
  HostModel& operator=(const HostModel&) = delete;

  // --- Published state ---
  const HostSnapshot& snapshot() const { return snapshot_; }
  // Calls `observer` with every new snapshot; dropping the result ends it.
  using Observer = std::function<void(const HostSnapshot&)>;
  [[nodiscard]] std::shared_ptr<void> observe(Observer observer);
  // The network status the views observe (and ask to look for Tailscale).
  NetworkStatusModel& network() { return *network_; }

  // --- Relay address rules ---
  // The official relay address: the setting "HXServiceURL", else the one this
  // build names; empty when neither is an HTTPS address.
  static std::string defaultServiceAddress(const UserDefaults& defaults);
  // "gateway.address" trimmed, else the default.
  static std::string initialServiceAddress(const UserDefaults& defaults);
  // Why `text` is no relay address the host can use, as a person reads it;
  // empty when it is one.
  static std::string addressProblem(std::string_view text);
  // `text` trimmed as an acceptable relay address: https, a host, no user,
  // password, query or fragment.
  static std::optional<Url> serviceURL(std::string_view text);
  std::optional<Url> serviceURL() const { return serviceURL(snapshot_.serviceAddress); }

  // --- Operations for the views ---
  // The address field of the settings.
  void setServiceAddress(const std::string& text);
  void resetServiceAddress();
  // Switches the host on at the address being edited; a running host moves
  // to that address at once. Problems show in `error` and `status`.
  void start();
  void stop();
  void revokeDevice(const std::string& deviceID);
  void setLaunchOnLogin(bool on);
  // A person wants to pair a device: asks the running service for a new
  // invitation, and lets expired ones be renewed until a device pairs.
  void renewInvitation();
  // Ends the desktop session.
  void endSession();
  // Switches the physical displays back on.
  void restoreDisplay();
  // Reads both permissions again.
  void refreshPermissions();
  // Shows the guide to a permission, then reads both again.
  void requestScreenRecording();
  void requestAccessibility();

  // --- System events ---
  // The process is about to end (SIGTERM): input released, session torn down.
  void terminate();
  // Whether the capture of an ended session is still stopping: its stream
  // works on the model's video queue, so the model must not go before it.
  bool capturesStopping() const;
  // The restore shortcut was typed on this machine's own keyboard.
  void restoreShortcutPressed();
  // A display changed (`flags`: kDisplayModeChanged, kDisplayAdded,
  // kDisplayRemoved); the session follows once the change has settled.
  void displayChanged(std::uint32_t displayID, std::uint32_t flags);
  // The display that counts as the main one: the primary, else the first.
  std::uint32_t mainDisplayID() const;

  // --- Devices' signal channels ---
  // Takes in a device's desktop channel and greets it.
  void acceptPeer(std::shared_ptr<DesktopSignal> signal);
  // One message of an open channel.
  void handleSignal(const SignalMessage& message, const Uuid& peer);
  // The greeting sent to every new channel.
  HostCapabilities capabilities();

  // --- Read by tests and the console ---
  bool hasService() const { return service_ != nullptr; }
  // The program the login item starts; empty when none.
  std::filesystem::path launchProgram() const { return loginItem_->program(); }
  // Never logged or shown.
  const std::string& bootstrapToken() const { return bootstrapToken_; }
  std::uint32_t idleAssertion() const { return idleAssertion_; }
  const std::map<Uuid, HostPeer>& peers() const { return peers_; }
  const std::optional<Uuid>& activePeer() const { return activePeer_; }
  const std::optional<Uuid>& currentSession() const { return currentSession_; }
  std::uint32_t displayAssertion() const { return displayAssertion_; }
  const DisplaySafetyState& safety() const { return safety_; }
  VirtualDisplayBridge* display() const { return display_.get(); }
  std::uint32_t sessionDisplayID() const { return sessionDisplayID_; }
  DesktopPlacement sessionPlacement() const { return sessionPlacement_; }
  const Uuid& displayRevision() const { return displayRevision_; }
  const std::optional<CapturedDisplayMode>& resizeRollbackMode() const { return resizeRollbackMode_; }
  // Capture restarts asked for so far, `true` for immediate ones.
  const std::vector<bool>& captureRestarts() const { return captureRestarts_; }
  const std::optional<DesktopSessionLease>& sessionLease() const { return sessionLease_; }
  const std::shared_ptr<RTCSession>& rtc() const { return rtc_; }
  const std::shared_ptr<InputInjector>& injector() const { return injector_; }
  const std::shared_ptr<ScreenCapture>& capture() const { return capture_; }
  const std::shared_ptr<MacClipboardStream>& fileStream() const { return fileStream_; }
  const std::optional<CapturedDisplayMode>& capturedDisplayMode() const { return capturedDisplayMode_; }
  const std::optional<CaptureSurface>& captureSurface() const { return captureSurface_; }
  bool starting() const { return starting_; }
  bool hasCapturedFrame() const { return hasCapturedFrame_; }
  bool clientDecodedFrame() const { return clientDecodedFrame_; }
  const std::optional<SimulatorWindow>& simulatorWindow() const { return simulatorWindow_; }
  int recoveryAttempt() const { return recoveryAttempt_; }
  std::optional<DesktopFailureReason> captureFailure() const { return captureFailure_; }
  int startedSessions() const { return startedSessions_; }
  int resumedSessions() const { return resumedSessions_; }
  std::int64_t inputCount() const { return inputCount_; }
  MonotonicTime lastInputAt() const { return lastInputAt_; }
  const std::string& sessionMode() const { return sessionMode_; }
  const Uuid& logicalSessionID() const { return logicalSessionID_; }
  bool supportsClipboardFiles() const { return supportsClipboardFiles_; }
  std::int64_t peerFileByteLimit() const { return peerFileByteLimit_; }
  VideoCompression streamCompression() const { return streamCompression_; }

  // The session's state as session acceptance sets it; tests set it directly
  // until acceptance runs here.
  struct SessionSetup {
    Uuid sessionID;
    Uuid peer;
    DesktopPlacement placement = DesktopPlacement::mirror;
    std::uint32_t displayID = 0;
    std::optional<CapturedDisplayMode> capturedMode;
    bool privacy = false;
    std::shared_ptr<RTCSession> rtc;
    std::shared_ptr<InputInjector> injector;
  };
  void adoptSession(SessionSetup setup);

 private:
  void publish(const std::function<void(HostSnapshot&)>& change);
  void followMovedLoginItem();
  // Closes the devices' channels and the service of the relay in use.
  void leaveRelay();
  void scheduleHealthTick();
  void scheduleCursorTick();
  void healthTick();
  void cursorTick();
  void readBootstrapToken();
  void restartService();
  void handleWake();
  void willSleep();
  void tailscaleBecameActive();
  void renewInvitationIfWanted();
  // The nine service callbacks, each only for the current service.
  void wire(HostService& service);
  void relayReady();
  void relayDisconnected();
  void devicesChanged(const std::vector<DeviceIdentity>& devices);
  void clipboardFilesInstalled();
  Task<std::vector<std::filesystem::path>> resolveRemoteSelection();
  void teardownSession();
  // Tells the session's device why its session ends (`notice`: the end, or
  // an error it connects again after), then ends the session.
  void endSessionWith(const SignalMessage& notice);
  void releaseInput();
  void releaseIdleDisplay();
  void restartCapture(bool immediate);
  Task<void> runRecovery(std::shared_ptr<ScreenCapture> previous, Seconds delay, Uuid sessionID,
                         std::shared_ptr<RTCSession> rtc);
  // Starts capture for the session's WebRTC session; returns early without
  // error once the session or capture moved on.
  Task<void> startCapture(std::shared_ptr<RTCSession> rtc);
  std::optional<CapturedDisplayMode> displayMode(std::uint32_t displayID) const;
  void stopFollowingSimulator();
  void captureFirstFrame(const Uuid& sessionID, const std::weak_ptr<ScreenCapture>& capture,
                         const std::weak_ptr<RTCSession>& rtc, const Uuid& startRevision,
                         const std::optional<CapturedDisplayMode>& mode, std::uint32_t displayID,
                         const Uuid& surfaceID);
  void captureFailed(const Uuid& sessionID, const std::weak_ptr<ScreenCapture>& capture, const std::string& reason);
  void statisticsCollected(SessionStatistics statistics, const std::weak_ptr<RTCSession>& session);
  void announcePendingUpdate();
  HostUpdateReadiness& readiness();
  void checkPermissions();
  void closeSilentPeers();
  // The queues of the desktop session, made on first use.
  void ensureQueues();
  void peerClosed(const Uuid& peer);
  void resizeDisplay(const SignalMessage::ResizeDisplay& resize, HostPeer& peer);
  void lockedUseMessage(const LockedUseMessage& message, HostPeer& peer);
  void displayReconfigured(std::uint32_t flags, std::uint32_t displayID);
  // Session acceptance, run as a task; the locked-use launch comes in the
  // same way.
  void acceptSession(const SessionRequest& request, const Uuid& peer);
  Task<void> runAcceptance(SessionRequest request, Uuid peer);
  // Admission after the lock and version checks: false when the request
  // was answered (refused) already.
  bool admit(const SessionRequest& request, const std::shared_ptr<DesktopSignal>& wire, MonotonicTime now,
             bool& resume);
  void resumeSession(const SessionRequest& request, const std::shared_ptr<DesktopSignal>& wire, MonotonicTime now);
  // Steps of a new session up to the offer; whether the display changed.
  bool buildSession(const SessionRequest& request, const std::shared_ptr<DesktopSignal>& wire, const Uuid& sessionID);
  void installCallbacks(const Uuid& sessionID);
  // The screen state, with a reason only when it is unknown.
  lockeduse::ScreenReading readScreen() const;
  // A session refused because the screen state is unknown: the host's
  // window shows why.
  void showUnknownScreen(const std::string& deviceID, const std::string& reason);
  void sessionFailed(const std::shared_ptr<DesktopSignal>& wire, const std::string& text,
                     const std::optional<Uuid>& sessionID);
  void startLockedUseSession(const SessionRequest& request, const Uuid& peer);
  void startClipboardWatch();
  void scheduleClipboardWatch();
  void watchPasteboard();
  void handleInjectedCopy(std::int64_t changeCount);
  Task<void> awaitCopiedContent(Uuid sessionID, std::int64_t changeCount);
  void receiveClipboard(const ClipboardChunk& chunk);
  void requestClipboard();
  Task<void> sendClipboard(std::weak_ptr<RTCSession> session, std::int64_t changeCount);
  void publishClipboardText(const std::string& text);
  void downloadSelection(const Uuid& transferID);
  Task<void> sendFileManagerSelection(std::shared_ptr<MacClipboardStream> stream, std::int64_t before,
                                      Uuid transferID, std::weak_ptr<RTCSession> session);
  bool fileManagerActive() const;
  void inputActivity(const RTCSession::InputActivity& activity);
  void handleSessionMessage(const SessionMessage& message);
  void dispatchSessionMessage(const SessionMessage& message);
  void openMissionControl(const SessionMessage::OpenMissionControl& request);
  void enablePrivacy();
  void connectionStateChanged(webrtc::PeerConnectionState state);
  void followSimulator(const std::optional<std::string>& preferredModel);
  void setSimulatorWindow(const std::optional<SimulatorWindow>& window);
  Task<void> monitorSimulator(Uuid sessionID, std::optional<std::string> preferredModel);
  std::vector<RelayICE> relayICE() const;
  static void sendTo(const HostPeer& peer, const SignalMessage& message);
  bool isCurrent(const HostService* service) const { return service != nullptr && service == service_.get(); }

  EventLoop& loop_;
  Folders folders_;
  UserDefaults& defaults_;
  std::unique_ptr<LoginItem> loginItem_;
  std::unique_ptr<SystemPower> power_;
  std::unique_ptr<PermissionProbe> permissions_;
  Pasteboard* pasteboard_;
  std::function<void()> activateCodex_;
  ServiceMaker makeService_;
  std::optional<std::filesystem::path> bootstrapFile_;
  std::shared_ptr<display::DisplayServer> displayServer_;
  bool overviewAvailable_;
  bool simulatorWindowsAvailable_;
  std::function<bool()> terminalAvailable_;
  std::function<bool()> hevcEncoderAvailable_;
  std::function<std::string()> hostName_;

  // Fields in the order of the model's own description.
  std::unique_ptr<HostLockedUse> lockedUse_;
  std::unique_ptr<NetworkStatusModel> network_;
  std::unique_ptr<PermissionGuide> permissionGuide_;
  Desktop desktop_;
  std::unique_ptr<LoopThread> videoThread_;
  std::unique_ptr<LoopThread> encodeThread_;
  std::unique_ptr<LoopThread> inputThread_;
  EventLoop* videoQueue_ = nullptr;
  EventLoop* encodeFeed_ = nullptr;
  EventLoop* inputQueue_ = nullptr;
  // Made on first use; its first readiness write fixes the launch time.
  std::optional<HostUpdateReadiness> readiness_;
  std::unique_ptr<RemoteTerminal> remoteTerminal_;
  // Creates the virtual display and switches the physical ones off and on;
  // none without a display server.
  std::unique_ptr<VirtualDisplayBridge> display_;
  Uuid logicalSessionID_ = Uuid::random();
  bool supportsInteractiveV2_ = false;
  Quality quality_ = Quality::balanced;
  DesktopExperienceMode experienceMode_ = DesktopExperienceMode::automatic;
  bool supportsExperience_ = false;
  VideoFrameRate frameRate_ = VideoFrameRate::standard;
  VideoCompression streamCompression_ = VideoCompression::balanced;
  HostSnapshot snapshot_;
  std::string bootstrapToken_;
  std::unique_ptr<HostService> service_;
  std::map<Uuid, HostPeer> peers_;
  std::optional<Uuid> activePeer_;
  std::optional<Uuid> currentSession_;
  std::optional<DesktopSessionLease> sessionLease_;
  std::shared_ptr<RTCSession> rtc_;
  std::shared_ptr<InputInjector> injector_;
  std::shared_ptr<ScreenCapture> capture_;
  // The stops of ended sessions' captures.
  std::vector<TaskHandle> captureStops_;
  bool negotiatesSimulator_ = false;
  std::optional<TaskHandle> simulatorMonitor_;
  std::optional<SimulatorWindow> simulatorWindow_;
  std::optional<CaptureSurface> captureSurface_;
  DesktopPlacement sessionPlacement_ = DesktopPlacement::mirror;
  std::uint32_t sessionDisplayID_ = 0;
  DisplaySafetyState safety_;
  bool hasCapturedFrame_ = false;
  std::optional<DesktopFailureReason> captureFailure_;
  std::optional<CapturedDisplayMode> capturedDisplayMode_;
  std::optional<CapturedDisplayMode> resizeRollbackMode_;
  bool clientDecodedFrame_ = false;
  std::optional<std::string> announcedUpdate_;
  std::shared_ptr<MacClipboardStream> fileStream_;
  std::shared_ptr<SessionMessageSender> fileStreamSender_;
  bool supportsClipboardFiles_ = false;
  std::int64_t peerFileByteLimit_ = kDefaultPeerFileByteLimit;
  std::optional<TaskHandle> pendingCopy_;
  ClipboardAssembler clipboard_;
  // The clipboard text last exchanged either way: never sent twice in a row.
  std::string lastPublishedText_;
  bool explicitFileTransfer_ = false;
  Timer clipboardWatch_;
  Uuid displayRevision_ = Uuid::random();
  std::vector<bool> captureRestarts_;
  std::int64_t observedBoard_ = 0;
  std::int64_t ownBoardChange_ = 0;
  MonotonicTime lastInputAt_ = MonotonicTime::min();
  Timer timer_;
  Timer cursorTimer_;
  // The cursor last looked at, by its serial, and its geometry.
  std::optional<std::uint32_t> lastCursorSerial_;
  struct CursorGeometry {
    double hotX = 0, hotY = 0, width = 0, height = 0;
  };
  CursorGeometry cursorGeometry_;
  // The last cursor state sent (its image left out) and when: one like it
  // goes again only every kCursorRepeatInterval.
  std::optional<CursorState> lastCursorSent_;
  MonotonicTime lastCursorSentAt_ = MonotonicTime::min();
  std::uint32_t idleAssertion_ = 0;
  std::uint32_t displayAssertion_ = 0;
  bool starting_ = false;
  MonotonicTime nextNetworkAttempt_ = MonotonicTime::min();
  int recoveryAttempt_ = 0;
  std::optional<TaskHandle> recoveryTask_;
  int permissionTick_ = 0;
  std::int64_t inputCount_ = 0;
  std::string sessionMode_;
  int resumedSessions_ = 0;
  int startedSessions_ = 0;
  // Invitations are renewed on their own only while a person wants to pair:
  // the relay holds an open invitation's token, so one kept open for good
  // would let the relay pair devices by itself.
  bool pairingWanted_ = false;
  // An invitation was asked of the current service and its code has not come
  // back yet: asking again would replace the code before anyone saw it.
  bool invitationAsked_ = false;
  std::optional<std::vector<std::string>> knownDevices_;
  std::map<std::uint64_t, Observer> observers_;
  std::uint64_t nextObserver_ = 0;
  // Tasks of the model hold it weakly and stop once it is gone.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  Lifetime lifetime_;
};

}  // namespace hx
