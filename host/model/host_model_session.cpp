// The host model's desktop session acceptance: admission, resumption, the
// new session with its callbacks, and the clipboard watch it starts.

#include "core/media/desktop_udp_policy.h"
#include "core/protocol/connection_fault.h"
#include "host/model/host_model.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger sessionLog("session");

constexpr const char* kUpdateText = "Update the app to continue.";
constexpr const char* kLockedText = "The computer is locked. Unlock it and try again.";

// The clipboard stream's road to the device: the session's WebRTC
// connection, while it lives.
class SessionSender final : public SessionMessageSender {
 public:
  explicit SessionSender(std::weak_ptr<RTCSession> rtc) : rtc_(std::move(rtc)) {}
  void send(const SessionMessage& message, bool pointer) override {
    if (auto live = rtc_.lock()) live->send(message, pointer);
  }

 private:
  std::weak_ptr<RTCSession> rtc_;
};

void replyError(const std::shared_ptr<DesktopSignal>& wire, const std::string& text) {
  wire->send(SignalMessage::Error{.message = text, .failure = std::nullopt});
}

}  // namespace

std::vector<RelayICE> HostModel::relayICE() const {
  if (!service_) return {};
  const std::vector<RelayICE> announced = service_->ice();
  return iceServers(DesktopTransportMode::direct, announced);
}

void HostModel::ensureQueues() {
  const auto own = [](std::unique_ptr<LoopThread>& thread, const char* name) -> EventLoop* {
    if (!thread) thread = std::make_unique<LoopThread>(name);
    return &thread->loop();
  };
  if (!videoQueue_) videoQueue_ = desktop_.videoQueue ? desktop_.videoQueue : own(videoThread_, "halvix-video");
  if (!encodeFeed_) encodeFeed_ = desktop_.encodeFeed ? desktop_.encodeFeed : own(encodeThread_, "halvix-encode");
  if (!inputQueue_) inputQueue_ = desktop_.inputQueue ? desktop_.inputQueue : own(inputThread_, "halvix-input");
}

void HostModel::acceptSession(const SessionRequest& request, const Uuid& peerID) {
  loop_.checkCurrent();
  spawn(loop_, "session acceptance",
        [this, alive = std::weak_ptr<char>(alive_), request, peerID]() -> Task<void> {
          if (alive.expired()) co_return;
          co_await runAcceptance(request, peerID);
        });
}

void HostModel::startLockedUseSession(const SessionRequest& request, const Uuid& peerID) {
  // Only for the very channel the unlock ran on.
  if (!peers_.count(peerID)) return;
  acceptSession(request, peerID);
}

bool HostModel::admit(const SessionRequest& request, const std::shared_ptr<DesktopSignal>& wire, MonotonicTime now,
                      bool& resume) {
  const std::string deviceID = wire->device().id;
  const bool resumable = request.resumeSessionID && sessionLease_ &&
                         sessionLease_->mayResume(*request.resumeSessionID, deviceID, now);
  if (lockedUse_->isProtecting() && !resumable) {
    // A private session behind the privacy guard: the desktop belongs to
    // the first device after the unlock.
    if (!currentSession_) {
      if (!lockedUse_->claimDesktop(wire->id(), deviceID)) {
        replyError(wire, "Unlock required.");
        return false;
      }
    } else if (request.takeover) {
      teardownSession();
      replyError(wire, "Private session ended. Connect again.");
      return false;
    } else {
      wire->send(SignalMessage::Busy{snapshot_.activeDevice.value_or("Private session")});
      return false;
    }
  }
  if (resumable && rtc_) {
    resume = true;
    return true;
  }
  if (currentSession_) {
    const bool sameDevice = sessionLease_ && sessionLease_->deviceID() == deviceID;
    if (!sameDevice && !request.takeover) {
      wire->send(SignalMessage::Busy{snapshot_.activeDevice.value_or("Another device")});
      return false;
    }
  }
  if (starting_) {
    replyError(wire, "Try again in a moment.");
    return false;
  }
  return true;
}

void HostModel::resumeSession(const SessionRequest& request, const std::shared_ptr<DesktopSignal>& wire,
                              MonotonicTime now) {
  activePeer_ = wire->id();
  if (sessionLease_) sessionLease_->activity(now);
  ++resumedSessions_;
  wire->send(SignalMessage::Started{*request.resumeSessionID});
  if (captureSurface_) rtc_->send(SessionMessage::CaptureSurface{*captureSurface_}, false);
  wire->send(SignalMessage::Quality{
      .quality = quality_, .frameRate = frameRate_, .requestID = std::nullopt, .experience = std::nullopt});
  rtc_->setSignalingAvailable(true);
  if (request.restartICE.value_or(false)) {
    rtc_->applyICEServers(relayICE());
    rtc_->makeOffer(true);
  }
  const std::string status = "Connected to " + snapshot_.activeDevice.value_or("device");
  publish([&](HostSnapshot& s) { s.status = status; });
  sessionLog.info("session " + request.resumeSessionID->toString() + " resumed by " + wire->device().id);
}

Task<void> HostModel::runAcceptance(SessionRequest request, Uuid peerID) {
  const auto found = peers_.find(peerID);
  if (found == peers_.end()) co_return;
  const std::shared_ptr<DesktopSignal> wire = found->second.wire;
  try {
    request.validate();
  } catch (const ConnectionFault&) {
    replyError(wire, kUpdateText);
    co_return;
  }
  const lockeduse::ScreenReading screen = readScreen();
  if (screen.unknownReason) {
    // Nothing the device can do about it: the person at either end is told
    // what the computer needs.
    showUnknownScreen(wire->device().id, *screen.unknownReason);
    replyError(wire, *screen.unknownReason);
    co_return;
  }
  if (screen.state != DesktopLockState::unlocked || !lockedUse_->isNotRelocking()) {
    replyError(wire, kLockedText);
    co_return;
  }
  const MonotonicTime now = loop_.now();
  bool resume = false;
  if (!admit(request, wire, now, resume)) co_return;
  if (resume) {
    resumeSession(request, wire, now);
    co_return;
  }

  starting_ = true;
  const std::weak_ptr<char> alive = alive_;
  const Uuid sessionID = Uuid::random();
  std::optional<std::string> failure;
  try {
    const bool displayChanged = buildSession(request, wire, sessionID);
    const Quality quality = quality_;
    const VideoFrameRate frameRate = frameRate_;
    if (displayChanged) co_await sleepFor(loop_, kDisplaySettle);
    if (alive.expired()) co_return;
    if (currentSession_ == sessionID) {
      std::shared_ptr<RTCSession> rtc = rtc_;
      co_await startCapture(rtc);
      if (alive.expired()) co_return;
      if (currentSession_ == sessionID) {
        wire->send(SignalMessage::Quality{
            .quality = quality, .frameRate = frameRate, .requestID = std::nullopt, .experience = std::nullopt});
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (alive.expired()) co_return;
  if (failure) {
    sessionFailed(wire, *failure, sessionID);
  }
  starting_ = false;
}

lockeduse::ScreenReading HostModel::readScreen() const {
  if (!desktop_.screenState) return DesktopLockState::unknown;
  lockeduse::ScreenReading reading = desktop_.screenState();
  if (reading.state != DesktopLockState::unknown) reading.unknownReason.reset();
  return reading;
}

void HostModel::showUnknownScreen(const std::string& deviceID, const std::string& reason) {
  if (snapshot_.error != reason)
    sessionLog.warning("desktop session of " + deviceID + " refused: " + reason);
  publish([&](HostSnapshot& s) { s.error = reason; });
}

void HostModel::sessionFailed(const std::shared_ptr<DesktopSignal>& wire, const std::string& text,
                              const std::optional<Uuid>& sessionID) {
  sessionLog.warning("session of " + wire->device().id + " not started: " + text);
  replyError(wire, text);
  publish([&](HostSnapshot& s) { s.error = text; });
  // A failure late in the start ends only the session it started, never a
  // newer one (none can start meanwhile; resumption keeps this one).
  if (!currentSession_ || !sessionID || currentSession_ == sessionID) teardownSession();
}

bool HostModel::buildSession(const SessionRequest& request, const std::shared_ptr<DesktopSignal>& wire,
                             const Uuid& sessionID) {
  const Uuid peerID = wire->id();
  if (currentSession_) {
    if (activePeer_ && *activePeer_ != peerID) {
      const auto holder = peers_.find(*activePeer_);
      if (holder != peers_.end()) sendTo(holder->second, SignalMessage::End{});
    }
    teardownSession();
  }
  sessionMode_ = "direct";
  const std::vector<RelayICE> ice = relayICE();

  const std::int64_t width = request.display.logicalWidth;
  const std::int64_t height = request.display.logicalHeight;
  // Mirrored sessions too: the size also bounds what the device shows.
  request.display.validate();
  refreshPermissions();
  if (!snapshot_.screenPermission)
    throw ConnectionFault::unavailable(
        "Halvix Host can't capture this X display. Start it in your desktop session.");
  if (!desktop_.eventSink && desktop_.inputUnavailable) throw ConnectionFault::unavailable(*desktop_.inputUnavailable);
  if (!snapshot_.inputPermission)
    throw ConnectionFault::unavailable(
        "Halvix Host can't control the keyboard and mouse: the X server needs its XTEST "
        "extension.");
  if (!desktop_.captureSource || !desktop_.eventSink || !desktop_.inputDisplays) {
    throw ConnectionFault::unavailable("Display not ready.");
  }

  bool displayChanged = false;
  if (request.resolvedPlacement() == DesktopPlacement::extend) {
    sessionPlacement_ = DesktopPlacement::extend;
    if (!display_) throw ConnectionFault::unavailable("Display not ready.");
    if (const auto text = display_->createWidth(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                                request.display.hiDPI)) {
      throw ConnectionFault::unavailable(*text);
    }
    sessionDisplayID_ = display_->displayID();
    displayChanged = true;
  } else {
    sessionPlacement_ = DesktopPlacement::mirror;
    if (display_ && display_->displayID() != 0) {
      display_->destroy();
      displayChanged = true;
    }
    sessionDisplayID_ = mainDisplayID();
  }

  currentSession_ = sessionID;
  activePeer_ = peerID;
  std::optional<std::string> deviceName;
  if (!wire->device().name.empty()) deviceName = wire->device().name;
  publish([&](HostSnapshot& s) { s.activeDevice = deviceName; });
  negotiatesSimulator_ = request.followIPhoneSimulator.has_value() && !lockedUse_->isProtecting();
  ++startedSessions_;
  sessionLease_.emplace(sessionID, wire->device().id, loop_.now());

  supportsInteractiveV2_ = request.interactiveChannelsV2.value_or(false);
  supportsClipboardFiles_ = supportsInteractiveV2_ && request.clipboardFiles.value_or(false);
  explicitFileTransfer_ = request.explicitFileTransfer.value_or(false);
  peerFileByteLimit_ = request.clipboardFileByteLimit.value_or(kDefaultPeerFileByteLimit);
  logicalSessionID_ = request.logicalSessionID.value_or(sessionID);
  network_->sessionStarted(logicalSessionID_, serviceURL(snapshot_.serviceAddress));

  streamCompression_ = request.compression == VideoCompression::compatible ? VideoCompression::compatible
                                                                           : VideoCompression::automatic;
  recoveryAttempt_ = 0;
  hasCapturedFrame_ = false;
  captureFailure_.reset();
  lastCursorSerial_.reset();
  lastCursorSent_.reset();
  supportsExperience_ = request.experienceMode.has_value();
  inputCount_ = 0;

  ensureQueues();
  const bool protecting = lockedUse_->isProtecting();
  EventLoop& loop = loop_;
  auto copied = lifetime_.guard([this, sessionID](std::int64_t changeCount) {
    if (currentSession_ == sessionID) handleInjectedCopy(changeCount);
  });
  Pasteboard* const board = pasteboard_;
  injector_ = InputInjector::create(
      *inputQueue_, desktop_.eventSink(), desktop_.inputDisplays,
      InputInjector::Options{
          .sessionID = sessionID,
          .displayID = sessionDisplayID_,
          .requiresFreshInput = request.freshInput.value_or(false),
          .marker = protecting ? lockedUse_->eventMarker() : InputInjector::syntheticMarker,
          .now = {},
          // From the input queue: the model hears of the copy on its loop.
          .onCopy = [&loop, copied](std::int64_t changeCount) mutable {
            loop.post([copied, changeCount]() mutable { copied(changeCount); });
          },
          .changeCount = [board]() -> std::int64_t { return board ? board->changeCount() : 0; },
      });

  RTCSession::Dependencies dependencies;
  dependencies.factory = desktop_.factory;
  dependencies.encoders = desktop_.encoders;
  dependencies.videoQueue = encodeFeed_;
  rtc_ = RTCSession::create(loop_,
                            RTCSession::Options{.isHost = true,
                                                .iceServers = ice,
                                                .preferredCodec = std::string(preferredCodec(streamCompression_)),
                                                .interactiveV2 = supportsInteractiveV2_},
                            std::move(dependencies));

  if (supportsClipboardFiles_ && request.clipboardStreaming.value_or(false) && pasteboard_) {
    fileStreamSender_ = std::make_shared<SessionSender>(rtc_);
    fileStream_ = MacClipboardStream::create(loop_, fileStreamSender_, *pasteboard_, folders_);
    fileStream_->acceptDownloads = [](const Uuid&, const std::vector<std::string>&) { return true; };
  } else {
    fileStream_.reset();
    fileStreamSender_.reset();
  }
  startClipboardWatch();
  installCallbacks(sessionID);

  wire->send(SignalMessage::Started{sessionID});
  publish([](HostSnapshot& s) { s.status = "Connecting"; });
  rtc_->setVideoQuality(quality_, frameRate_, streamCompression_, experienceMode_);
  rtc_->makeOffer(false);
  sessionLog.info("session " + sessionID.toString() + " started for " + wire->device().id);
  return displayChanged;
}

void HostModel::installCallbacks(const Uuid& sessionID) {
  // Each callback is for this session only, and only while the model lives.
  const auto forSession = [this, sessionID](auto fn) {
    return lifetime_.guard([this, sessionID, fn = std::move(fn)](auto&&... args) mutable {
      if (currentSession_ == sessionID) fn(std::forward<decltype(args)>(args)...);
    });
  };
  rtc_->onSignal = forSession([this](const SignalMessage& message) {
    if (!activePeer_) return;
    const auto found = peers_.find(*activePeer_);
    if (found != peers_.end()) sendTo(found->second, message);
  });
  rtc_->onMessage = forSession([this](const SessionMessage& message) { handleSessionMessage(message); });
  rtc_->onVideoRefresh = forSession([this] {
    if (capture_) capture_->refresh();
  });
  rtc_->onInputActivity = forSession([this](RTCSession::InputActivity activity) { inputActivity(activity); });
  // The teardown closes the terminal and releases what the injector holds.
  rtc_->onControlClosed = forSession([this] { teardownSession(); });
  rtc_->onError = forSession([this](const std::string& text) {
    publish([&](HostSnapshot& s) { s.error = text; });
    teardownSession();
  });
  rtc_->onState = forSession([this](webrtc::PeerConnectionState state) { connectionStateChanged(state); });
  // On the engine's receiving thread: only the injector, never the model.
  rtc_->setInputCallback([injector = std::weak_ptr<InputInjector>(injector_)](const InputPacket& packet) {
    if (auto alive = injector.lock()) alive->enqueue(packet);
  });
}

void HostModel::inputActivity(const RTCSession::InputActivity& activity) {
  if (sessionLease_) sessionLease_->activity(loop_.now());
  if (activity.beyondPointerMoves) lastInputAt_ = loop_.now();
  inputCount_ += activity.packets;
}

void HostModel::startClipboardWatch() {
  clipboardWatch_.cancel();
  const std::int64_t count = pasteboard_ ? pasteboard_->changeCount() : 0;
  observedBoard_ = count;
  ownBoardChange_ = count;
  scheduleClipboardWatch();
}

void HostModel::scheduleClipboardWatch() {
  clipboardWatch_ = loop_.runAfter(kClipboardWatchInterval, lifetime_.guard([this] {
    scheduleClipboardWatch();
    watchPasteboard();
  }));
}

void HostModel::handleInjectedCopy(std::int64_t changeCount) {
  if (auto copy = std::exchange(pendingCopy_, std::nullopt)) copy->cancel();
  const std::optional<Uuid> session = currentSession_;
  pendingCopy_ = spawn(loop_, "copied content",
                       [this, alive = std::weak_ptr<char>(alive_), session, changeCount]() -> Task<void> {
                         if (alive.expired() || !session) co_return;
                         co_await awaitCopiedContent(*session, changeCount);
                       });
}

}  // namespace hx
