#include "host/model/host_model.h"

#include <algorithm>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"
#include "core/media/desktop_udp_policy.h"
#include "core/trust/short_pairing.h"
#include "host/model/host_update_readiness.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger modelLog("model");

// Why the session ended when Halvix Host leaves the relay (switched off, or
// a new relay address): the device connects again once the computer is back.
constexpr const char* kLeftRelayText =
    "Halvix Host on the computer went offline. The desktop comes back here once it is connected again.";

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

}  // namespace

HostModel::HostModel(EventLoop& loop, Parts parts, bool testRun)
    : loop_(loop),
      folders_(std::move(parts.folders)),
      defaults_(parts.defaults),
      loginItem_(std::move(parts.loginItem)),
      power_(std::move(parts.power)),
      permissions_(std::move(parts.permissions)),
      pasteboard_(parts.pasteboard),
      activateCodex_(std::move(parts.activateCodex)),
      makeService_(std::move(parts.makeService)),
      bootstrapFile_(std::move(parts.bootstrapFile)),
      displayServer_(parts.displayServer),
      overviewAvailable_(parts.overviewAvailable),
      simulatorWindowsAvailable_(parts.simulatorWindowsAvailable),
      terminalAvailable_(std::move(parts.terminalAvailable)),
      hevcEncoderAvailable_(std::move(parts.hevcEncoderAvailable)),
      hostName_(std::move(parts.hostName)),
      lockedUse_(std::move(parts.lockedUse)),
      network_(std::move(parts.network)),
      permissionGuide_(std::move(parts.permissionGuide)),
      desktop_(std::move(parts.desktop)) {
  loop_.checkCurrent();
  if (parts.displayServer) {
    display_ = std::make_unique<VirtualDisplayBridge>(std::move(parts.displayServer),
                                                      folders_.data / kSavedDisplaysFile);
  }
  snapshot_.serviceAddress = initialServiceAddress(defaults_);
  remoteTerminal_ = std::make_unique<RemoteTerminal>(
      loop_, RemoteTerminal::Options{.helper = {}, .temporaryFolder = folders_.runtime, .launcher = nullptr});
  if (testRun) return;

  // Hooks hold the model through its lifetime and do nothing once it is gone.
  lockedUse_->onStopDesktop = lifetime_.guard([this] { endSession(); });
  lockedUse_->onLocked = lifetime_.guard([this] { releaseIdleDisplay(); });
  network_->onTailscaleBecameActive = lifetime_.guard([this] { tailscaleBecameActive(); });

  if (activateCodex_) activateCodex_();

  snapshot_.screenPermission = permissions_->screenRecording();
  snapshot_.inputPermission = permissions_->accessibility();
  followMovedLoginItem();
  snapshot_.launchOnLogin = loginItem_->status() == LoginItemStatus::enabled;

  power_->onWillSleep = lifetime_.guard([this] { willSleep(); });
  power_->onDidWake = lifetime_.guard([this] { handleWake(); });

  timer_.cancel();
  cursorTimer_.cancel();
  scheduleHealthTick();
  scheduleCursorTick();

  // A missing value, or one of another kind, counts as on.
  if (!defaults_.boolean(kEnabledKey).value_or(true)) return;
  if (!snapshot_.serviceAddress.empty()) {
    loop_.post(lifetime_.guard([this] { start(); }));
  }
}

HostModel::~HostModel() {
  loop_.checkCurrent();
  // The session's pieces stop before the queues they use go.
  if (recoveryTask_) recoveryTask_->cancel();
  if (pendingCopy_) pendingCopy_->cancel();
  if (simulatorMonitor_) simulatorMonitor_->cancel();
  if (injector_) injector_->close();
  if (fileStream_) fileStream_->detach();
  if (rtc_) rtc_->close();
  if (service_) service_->stop();
  if (idleAssertion_ != 0) power_->release(idleAssertion_);
  power_->onWillSleep = nullptr;
  power_->onDidWake = nullptr;
}

std::shared_ptr<void> HostModel::observe(Observer observer) {
  const std::uint64_t key = nextObserver_++;
  observers_[key] = std::move(observer);
  return std::shared_ptr<void>(nullptr, lifetime_.guard([this, key](void*) { observers_.erase(key); }));
}

void HostModel::publish(const std::function<void(HostSnapshot&)>& change) {
  HostSnapshot next = snapshot_;
  change(next);
  if (next == snapshot_) return;
  snapshot_ = std::move(next);
  // Copies: an observer may end its own or another's observation.
  const auto observers = observers_;
  for (const auto& [key, observer] : observers) {
    if (observers_.count(key)) observer(snapshot_);
  }
}

// --- Launch at login -------------------------------------------------------

// Start at login is only ever switched on by the person (setLaunchOnLogin).
// An entry they made that names a program no longer there (a build folder
// moved, a package upgraded) is made to start this one.
void HostModel::followMovedLoginItem() {
  try {
    if (loginItem_->followMovedProgram()) modelLog.info("autostart entry now starts " + loginItem_->program().string());
  } catch (const LoginItemError& e) {
    modelLog.warning(std::string("autostart entry not rewritten: ") + e.what());
  }
}

void HostModel::setLaunchOnLogin(bool on) {
  loop_.checkCurrent();
  try {
    if (on) {
      loginItem_->registerItem();
    } else {
      loginItem_->unregisterItem();
    }
  } catch (const LoginItemError& e) {
    modelLog.warning(std::string("launch at login change failed: ") + e.what());
    publish([&](HostSnapshot& s) { s.error = e.what(); });
    return;
  }
  defaults_.setBoolean(kLoginConfiguredKey, true);
  const bool enabled = loginItem_->status() == LoginItemStatus::enabled;
  publish([&](HostSnapshot& s) { s.launchOnLogin = enabled; });
  // No settings pane to open: a hidden entry shows as off, and registering
  // again replaces it.
}

// --- Relay address -----------------------------------------------------------

std::string HostModel::defaultServiceAddress(const UserDefaults& defaults) {
  const auto service = ShortPairing::service(defaults.string(kServiceURLKey));
  return service ? service->text : std::string();
}

std::string HostModel::initialServiceAddress(const UserDefaults& defaults) {
  const std::string stored(Unicode::trimWhitespaceAndNewlines(defaults.string(kAddressKey).value_or("")));
  return stored.empty() ? defaultServiceAddress(defaults) : stored;
}

std::string HostModel::addressProblem(std::string_view text) {
  const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return "Enter the relay's address, such as https://relay.example.org.";
  const auto url = Url::parse(trimmed);
  if (!url || url->scheme.empty()) return "This is not an address a relay has: write it as https://relay.example.org.";
  if (lowercased(url->scheme) != "https") return "A relay is reached over HTTPS only: start the address with https://.";
  if (!url->host || url->host->empty()) return "Add the relay's host name after https://.";
  if (url->user || url->password) return "Leave the user name and password out of the address.";
  if (url->query || url->fragment) return "Leave out the part from ? or # on.";
  return {};
}

std::optional<Url> HostModel::serviceURL(std::string_view text) {
  if (!addressProblem(text).empty()) return std::nullopt;
  return Url::parse(Unicode::trimWhitespaceAndNewlines(text));
}

void HostModel::setServiceAddress(const std::string& text) {
  loop_.checkCurrent();
  publish([&](HostSnapshot& s) { s.serviceAddress = text; });
}

void HostModel::resetServiceAddress() {
  loop_.checkCurrent();
  defaults_.remove(kAddressKey);
  const std::string address = defaultServiceAddress(defaults_);
  publish([&](HostSnapshot& s) { s.serviceAddress = address; });
}

// --- Start and stop ----------------------------------------------------------

void HostModel::start() {
  loop_.checkCurrent();
  const auto url = serviceURL();
  if (!url) {
    const bool none = Unicode::trimWhitespaceAndNewlines(snapshot_.serviceAddress).empty();
    publish([none](HostSnapshot& s) { s.error = none ? kNoAddressText : kInvalidAddressText; });
    return;
  }
  defaults_.setString(kAddressKey, url->text);
  network_->update(url, currentSession_.has_value(), true);
  publish([](HostSnapshot& s) { s.desiredRunning = true; });
  defaults_.setBoolean(kEnabledKey, true);
  if (starting_) return;
  if (service_) {
    // The service at this address goes on; another address is used at once.
    if (snapshot_.address == url->text) return;
    modelLog.info("relay address changed from " + snapshot_.address + " to " + url->text + ": reconnecting");
    leaveRelay();
  }

  starting_ = true;
  nextNetworkAttempt_ = loop_.now() + std::chrono::duration_cast<nanoseconds>(kStartBackoff);
  refreshPermissions();
  readBootstrapToken();

  std::unique_ptr<HostService> service;
  try {
    service = makeService_(*url, bootstrapToken_);
  } catch (const std::exception& e) {
    modelLog.warning("relay service for " + url->text + " not created: " + e.what());
    publish([&](HostSnapshot& s) {
      s.error = e.what();
      s.status = "Not ready";
    });
    starting_ = false;
    return;
  }
  HostService* created = service.get();
  service->files().onClipboardFilesInstalled =
      lifetime_.guard([this](const std::vector<std::filesystem::path>&) { clipboardFilesInstalled(); });
  // The hook runs while the model lives: the file host belongs to the
  // service, which the model owns.
  service->files().resolveRemoteSelection = [this] { return resolveRemoteSelection(); };
  service_ = std::move(service);
  const std::string deviceID = created->registrationDeviceID();
  // What went wrong before this service no longer holds.
  publish([&](HostSnapshot& s) {
    s.address = url->text;
    s.registrationDeviceID = deviceID;
    s.error.reset();
    s.retryReason.reset();
  });
  wire(*created);
  modelLog.info("relay service starting for " + url->text);
  created->start();
  starting_ = false;
}

void HostModel::readBootstrapToken() {
  if (!bootstrapToken_.empty() || !bootstrapFile_) return;
  const auto text = readWholeFile(*bootstrapFile_);
  if (!text) {
    modelLog.warning("bootstrap file " + bootstrapFile_->string() + " unreadable; starting without a token");
    return;
  }
  bootstrapToken_ = std::string(Unicode::trimWhitespaceAndNewlines(*text));
}

void HostModel::wire(HostService& service) {
  // Every callback checks that its service is still the model's: those of a
  // replaced or stopped service are dropped.
  HostService* const self = &service;
  const auto current = [this, self](auto fn) {
    return lifetime_.guard([this, self, fn = std::move(fn)](auto&&... args) mutable {
      if (isCurrent(self)) fn(std::forward<decltype(args)>(args)...);
    });
  };
  service.onICE = current([this](const std::vector<RelayICE>& ice) {
    if (rtc_) rtc_->applyICEServers(iceServers(DesktopTransportMode::direct, ice));
  });
  service.onPeer = current([this](std::shared_ptr<DesktopSignal> signal) { acceptPeer(std::move(signal)); });
  service.onReady = current([this] { relayReady(); });
  service.onDisconnect = current([this] { relayDisconnected(); });
  service.onState = current([this](const std::string& text) {
    if (!snapshot_.activeDevice) publish([&](HostSnapshot& s) { s.status = text; });
  });
  service.onPairing = current([this](const std::string& text) {
    const auto expiry = text.empty() ? std::nullopt : service_->invitationExpiry();
    // The code came back (an empty text only clears the old one).
    if (!text.empty()) invitationAsked_ = false;
    publish([&](HostSnapshot& s) {
      s.pairingCode = text;
      s.pairingExpiry = expiry;
    });
  });
  // The transport logs each failure itself.
  service.onRetry = current([this](const std::string& reason, Seconds delay) {
    publish([&](HostSnapshot& s) {
      s.retryReason = reason;
      s.retryDelay = delay;
      ++s.retries;
    });
  });
  service.onPairingRenew = current([this] {
    // The invitation expired, answered or not.
    invitationAsked_ = false;
    if (snapshot_.desiredRunning) renewInvitationIfWanted();
  });
  service.onDevices = current([this](const std::vector<DeviceIdentity>& devices) { devicesChanged(devices); });
  service.onError = current([this](const std::string& text) {
    // A refused invitation is not waited for any more.
    invitationAsked_ = false;
    publish([&](HostSnapshot& s) { s.error = text; });
  });
}

void HostModel::relayReady() {
  bootstrapToken_.clear();
  const std::string status = currentSession_ ? "Reconnecting" : "Waiting for device";
  publish([&](HostSnapshot& s) {
    s.running = true;
    s.status = status;
    s.error.reset();
    s.retryReason.reset();
  });
  if (idleAssertion_ == 0) idleAssertion_ = power_->preventIdleSleep(kIdleAssertionName);
  service_->bindChatTransport();
  renewInvitationIfWanted();
}

void HostModel::relayDisconnected() {
  if (rtc_) rtc_->setSignalingAvailable(false);
  // The service has closed the peers' channels already.
  peers_.clear();
  invitationAsked_ = false;
  nextNetworkAttempt_ = loop_.now() + std::chrono::duration_cast<nanoseconds>(kLossBackoff);
  publish([](HostSnapshot& s) {
    s.running = false;
    s.pairingCode.clear();
    s.pairingExpiry.reset();
    s.status = "Reconnecting";
  });
}

void HostModel::devicesChanged(const std::vector<DeviceIdentity>& devices) {
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.id);
  // A device that was not listed before has just paired: nobody is pairing
  // any more. The first list after start is only the baseline.
  if (knownDevices_) {
    for (const auto& id : ids) {
      if (std::find(knownDevices_->begin(), knownDevices_->end(), id) == knownDevices_->end()) {
        pairingWanted_ = false;
      }
    }
  }
  knownDevices_ = ids;
  publish([&](HostSnapshot& s) { s.pairedDevices = devices; });
  // A device the relay no longer lists loses its locked-use approval: should
  // it pair again, unlocking takes a new confirmation at this computer.
  std::vector<std::string> unlisted;
  for (const auto& [id, key] : lockedUse_->approved()) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) unlisted.push_back(id);
  }
  for (const auto& id : unlisted) lockedUse_->revoke(id);
  if (sessionLease_) {
    const auto leased = std::find_if(devices.begin(), devices.end(),
                                     [&](const DeviceIdentity& d) { return d.id == sessionLease_->deviceID(); });
    if (leased != devices.end()) {
      const std::string name = leased->name;
      const std::string id = leased->id;
      publish([&](HostSnapshot& s) {
        s.activeDevice = name;
        s.activeDeviceID = id;
      });
    } else {
      teardownSession();
    }
  }
  if (snapshot_.running && snapshot_.pairingCode.empty()) renewInvitationIfWanted();
}

void HostModel::renewInvitation() {
  loop_.checkCurrent();
  pairingWanted_ = true;
  // The person asked for a new code: it replaces any on its way.
  if (!service_) return;
  invitationAsked_ = snapshot_.running;
  service_->invite();
}

void HostModel::renewInvitationIfWanted() {
  if (!pairingWanted_ || !service_ || invitationAsked_) return;
  // Before the relay is ready the service sends nothing: the ready relay asks.
  invitationAsked_ = snapshot_.running;
  service_->invite();
}

void HostModel::stop() {
  loop_.checkCurrent();
  try {
    readiness().writeCancel();
  } catch (const std::exception& e) {
    modelLog.warning(std::string("update cancel not written: ") + e.what());
  }
  // A switched-off host has no relay trouble left to show.
  publish([](HostSnapshot& s) {
    s.desiredRunning = false;
    s.error.reset();
    s.retryReason.reset();
  });
  defaults_.setBoolean(kEnabledKey, false);
  leaveRelay();
  pairingWanted_ = false;
  restoreDisplay();
  if (display_) display_->destroy();
  if (idleAssertion_ != 0) {
    power_->release(idleAssertion_);
    idleAssertion_ = 0;
  }
  network_->sessionEnded();
  publish([](HostSnapshot& s) { s.status = "Stopped"; });
  modelLog.info("host switched off");
}

void HostModel::leaveRelay() {
  // The device hears of it while the relay still carries its signal; it
  // connects again once this computer is back.
  endSessionWith(SignalMessage::Error{.message = std::string(kLeftRelayText), .failure = std::nullopt});
  auto peers = std::move(peers_);
  peers_.clear();
  for (auto& [id, peer] : peers) peer.wire->close();
  if (auto service = std::move(service_)) service->stop();
  invitationAsked_ = false;
  // The next relay's first list of devices is a new baseline.
  knownDevices_.reset();
  publish([](HostSnapshot& s) {
    s.running = false;
    s.pairingCode.clear();
    s.pairingExpiry.reset();
  });
}

void HostModel::restartService() {
  if (!snapshot_.desiredRunning) return;
  // Open peers stay; the old service's callbacks no longer reach the model.
  if (auto service = std::move(service_)) service->stop();
  invitationAsked_ = false;
  publish([](HostSnapshot& s) { s.running = false; });
  start();
}

void HostModel::handleWake() {
  restartCapture(false);
  if (snapshot_.desiredRunning && (!service_ || !service_->isRunning())) restartService();
}

void HostModel::willSleep() { releaseInput(); }

void HostModel::terminate() {
  loop_.checkCurrent();
  releaseInput();
  teardownSession();
}

bool HostModel::capturesStopping() const {
  return std::any_of(captureStops_.begin(), captureStops_.end(), [](const TaskHandle& stop) { return !stop.done(); });
}

void HostModel::tailscaleBecameActive() {
  if (rtc_ && activePeer_) rtc_->makeOffer(true);
}

void HostModel::revokeDevice(const std::string& deviceID) {
  loop_.checkCurrent();
  lockedUse_->revoke(deviceID);
  if (sessionLease_ && sessionLease_->deviceID() == deviceID) teardownSession();
  if (service_) service_->revoke(deviceID);
}

void HostModel::refreshPermissions() {
  const bool screen = permissions_->screenRecording();
  const bool input = permissions_->accessibility();
  publish([&](HostSnapshot& s) {
    s.screenPermission = screen;
    s.inputPermission = input;
  });
}

// --- Timers ------------------------------------------------------------------

void HostModel::scheduleHealthTick() {
  timer_ = loop_.runAfter(kHealthInterval, lifetime_.guard([this] {
    scheduleHealthTick();
    healthTick();
  }));
}

void HostModel::scheduleCursorTick() {
  cursorTimer_ = loop_.runAfter(kCursorInterval, lifetime_.guard([this] {
    scheduleCursorTick();
    cursorTick();
  }));
}

// --- File-transfer hooks -------------------------------------------------------

void HostModel::clipboardFilesInstalled() {
  if (!pasteboard_) return;
  ownBoardChange_ = pasteboard_->changeCount();
  observedBoard_ = ownBoardChange_;
}

// --- Peers ------------------------------------------------------------------------

void HostModel::sendTo(const HostPeer& peer, const SignalMessage& message) { peer.wire->send(message); }

HostUpdateReadiness& HostModel::readiness() {
  if (!readiness_) readiness_.emplace(HostUpdateReadiness::forThisProcess(folders_.data));
  return *readiness_;
}

HostCapabilities HostModel::capabilities() {
  const std::string name = hostName_ ? hostName_() : std::string();
  return announcedCapabilities(HostFacts{
      .localizedHostName = name.empty() ? std::nullopt : std::optional<std::string>(name),
      .virtualDisplayAvailable = display_ && display_->available(),
      .screenCaptureGranted = snapshot_.screenPermission,
      .accessibilityTrusted = snapshot_.inputPermission,
      .remoteTerminalAvailable = terminalAvailable_ && terminalAvailable_(),
      .hardwareHevcEncoder = hevcEncoderAvailable_ && hevcEncoderAvailable_(),
      .updatePending = readiness().pendingRequest().has_value(),
      .opensOverview = overviewAvailable_,
      .simulatorWindows = simulatorWindowsAvailable_,
      .lockedUse = lockedUse_->available(),
  });
}

void HostModel::acceptPeer(std::shared_ptr<DesktopSignal> signal) {
  loop_.checkCurrent();
  if (peers_.size() >= kMaxPeers) {
    modelLog.warning("signal channel of " + signal->device().id + " refused: " + std::to_string(kMaxPeers) +
                     " are open");
    signal->close();
    return;
  }
  const Uuid id = signal->id();
  const DeviceIdentity device = signal->device();
  DesktopSignal* const raw = signal.get();
  peers_[id] = HostPeer{.wire = std::move(signal), .device = device, .lastSeen = loop_.now()};
  // The channel belongs to the peer entry; its handlers reach the model only
  // while it lives.
  raw->onMessage = lifetime_.guard([this, id](const SignalMessage& message) { handleSignal(message, id); });
  raw->onClose = lifetime_.guard([this, id, deviceID = device.id](const std::optional<std::string>& reason) {
    // The device is not told why (its channel is just dropped): the reason
    // ("Access removed", "Device removed", ...) is kept in the log.
    if (reason) modelLog.info("desktop channel of device " + deviceID + " closed: " + *reason);
    peerClosed(id);
  });
  refreshPermissions();
  raw->send(SignalMessage::Authenticated{capabilities()});
}

void HostModel::handleSignal(const SignalMessage& message, const Uuid& peerID) {
  loop_.checkCurrent();
  const auto found = peers_.find(peerID);
  if (found == peers_.end()) return;
  HostPeer& peer = found->second;
  peer.lastSeen = loop_.now();
  const bool active = activePeer_ == peerID;

  if (const auto* start = message.get<SignalMessage::Start>()) {
    acceptSession(start->request, peerID);
  } else if (const auto* sdp = message.get<SignalMessage::Sdp>()) {
    if (active && rtc_) rtc_->setRemoteDescription(sdp->type, sdp->value);
  } else if (const auto* ice = message.get<SignalMessage::Ice>()) {
    if (active && rtc_) rtc_->addRemoteCandidate(ice->sdp, ice->mid, ice->index);
  } else if (const auto* resize = message.get<SignalMessage::ResizeDisplay>()) {
    resizeDisplay(*resize, peer);
  } else if (const auto* lockedUse = message.get<SignalMessage::LockedUse>()) {
    lockedUseMessage(lockedUse->message, peer);
  } else if (const auto* quality = message.get<SignalMessage::Quality>()) {
    // The stream keeps its quality; the answer says which one that is.
    sendTo(peer, SignalMessage::Quality{.quality = Quality::balanced,
                                        .frameRate = VideoFrameRate::standard,
                                        .requestID = quality->requestID,
                                        .experience = std::nullopt});
  } else if (message.is<SignalMessage::End>()) {
    lockedUse_->connectionClosed(peerID);
    if (active) teardownSession();
  } else if (message.is<SignalMessage::Ping>()) {
    sendTo(peer, SignalMessage::Pong{});
  }
  // Everything else is the host's own vocabulary or the device handshake's:
  // ignored.
}

void HostModel::resizeDisplay(const SignalMessage::ResizeDisplay& resize, HostPeer& peer) {
  const bool matches = activePeer_ == peer.wire->id() && currentSession_ == resize.sessionID && !simulatorWindow_ &&
                       sessionPlacement_ == DesktopPlacement::extend && display_ && display_->displayID() != 0 &&
                       display_->displayID() == sessionDisplayID_;
  if (!matches) return;
  if (lockedUse_->isProtecting() || snapshot_.privacyActive) {
    sendTo(peer, SignalMessage::Status{"Display can't be resized right now."});
    return;
  }
  if (resize.width < VirtualDisplayBridge::kMinWidth || resize.width > VirtualDisplayBridge::kMaxWidth ||
      resize.height < VirtualDisplayBridge::kMinHeight || resize.height > VirtualDisplayBridge::kMaxHeight) {
    sendTo(peer, SignalMessage::Status{"Display not ready."});
    return;
  }
  // A resized display is always made with Retina scale, whatever the session
  // began with.
  if (const auto failure = display_->createWidth(static_cast<std::uint32_t>(resize.width),
                                                 static_cast<std::uint32_t>(resize.height), true)) {
    sendTo(peer, SignalMessage::Status{*failure});
    return;
  }
  if (capturedDisplayMode_) resizeRollbackMode_ = capturedDisplayMode_;
  capturedDisplayMode_.reset();
  if (injector_) injector_->setDisplay(sessionDisplayID_);
  displayRevision_ = Uuid::random();
  restartCapture(true);
}

void HostModel::lockedUseMessage(const LockedUseMessage& message, HostPeer& peer) {
  if (message.is<LockedUseMessage::Query>()) {
    peer.lockedUseNegotiated = true;
    // The device asks before it starts a session: its answer then carries
    // the reason, and the host's window shows it too.
    if (const auto screen = readScreen(); screen.unknownReason) {
      showUnknownScreen(peer.wire->device().id, *screen.unknownReason);
    }
  }
  if (!peer.lockedUseNegotiated) return;
  const std::shared_ptr<DesktopSignal> wire = peer.wire;
  const Uuid peerID = wire->id();

  if (const auto* lock = message.get<LockedUseMessage::Lock>()) {
    if (activePeer_ && activePeer_ != peerID) {
      sendTo(peer, SignalMessage::Busy{snapshot_.activeDevice.value_or("Another device")});
      return;
    }
    teardownSession();
    const Uuid requestID = lock->requestID;
    HostLockedUse* const controller = lockedUse_.get();
    // The controller lives as long as the model, the channel as long as the
    // task holds it; the answer goes out whatever became of the peer entry.
    spawn(loop_, "lock now", [controller, wire, requestID]() -> Task<void> {
      std::optional<std::string> failure;
      try {
        co_await controller->lockNow();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      wire->send(SignalMessage::LockedUse{LockedUseMessage::Result{
          .requestID = requestID, .success = !failure.has_value(), .reason = failure}});
    });
    return;
  }

  if (!service_) return;
  const std::string hostDeviceID = service_->registrationDeviceID();
  HostLockedUse* const controller = lockedUse_.get();
  auto launch = lifetime_.guard(
      [this, peerID](const SessionRequest& request) { startLockedUseSession(request, peerID); });
  spawn(loop_, "locked use", [controller, message, wire, hostDeviceID, launch]() -> Task<void> {
    co_await controller->handleMessage(message, wire, hostDeviceID, launch);
  });
}

void HostModel::peerClosed(const Uuid& peerID) {
  if (!peers_.count(peerID)) return;
  lockedUse_->connectionClosed(peerID);
  if (activePeer_ == peerID) {
    // The session goes on: the device may come back and resume it.
    if (rtc_) rtc_->setSignalingAvailable(false);
    activePeer_.reset();
  }
  peers_.erase(peerID);
}

// --- Sessions ---------------------------------------------------------------------

void HostModel::adoptSession(SessionSetup setup) {
  loop_.checkCurrent();
  currentSession_ = setup.sessionID;
  activePeer_ = setup.peer;
  sessionPlacement_ = setup.placement;
  sessionDisplayID_ = setup.displayID;
  capturedDisplayMode_ = setup.capturedMode;
  rtc_ = std::move(setup.rtc);
  injector_ = std::move(setup.injector);
  const auto found = peers_.find(setup.peer);
  std::optional<std::string> name;
  std::optional<std::string> deviceID;
  if (found != peers_.end() && found->second.device && !found->second.device->name.empty()) {
    name = found->second.device->name;
    deviceID = found->second.device->id;
  }
  publish([&](HostSnapshot& s) {
    s.activeDevice = name;
    s.activeDeviceID = deviceID;
    s.privacyActive = setup.privacy;
  });
}

void HostModel::endSession() {
  loop_.checkCurrent();
  endSessionWith(SignalMessage::End{});
}

void HostModel::endSessionWith(const SignalMessage& notice) {
  if (activePeer_) {
    const auto found = peers_.find(*activePeer_);
    if (found != peers_.end()) sendTo(found->second, notice);
  }
  teardownSession();
}

void HostModel::teardownSession() {
  if (auto monitor = std::exchange(simulatorMonitor_, std::nullopt)) monitor->cancel();
  simulatorWindow_.reset();
  captureSurface_.reset();
  negotiatesSimulator_ = false;
  if (remoteTerminal_) remoteTerminal_->close();
  if (lockedUse_->isProtecting()) lockedUse_->relock(false);
  // The session's totals stay on show with zero rates; only stop() ends the
  // logical session.
  network_->resetTraffic();
  if (auto recovery = std::exchange(recoveryTask_, std::nullopt)) recovery->cancel();
  capturedDisplayMode_.reset();
  resizeRollbackMode_.reset();
  clientDecodedFrame_ = false;
  currentSession_.reset();
  sessionLease_.reset();
  if (auto injector = std::exchange(injector_, nullptr)) injector->close();
  // The old capture stops on its own; a new session need not wait for it.
  if (auto capture = std::exchange(capture_, nullptr)) {
    std::erase_if(captureStops_, [](const TaskHandle& stop) { return stop.done(); });
    captureStops_.push_back(spawn(loop_, "capture stop", [capture]() -> Task<void> { co_await capture->stop(); }));
  }
  if (auto stream = std::exchange(fileStream_, nullptr)) stream->detach();
  fileStreamSender_.reset();
  clipboardWatch_.cancel();
  explicitFileTransfer_ = false;
  lastPublishedText_.clear();
  if (auto rtc = std::exchange(rtc_, nullptr)) rtc->close();
  activePeer_.reset();
  if (auto copy = std::exchange(pendingCopy_, std::nullopt)) copy->cancel();
  clipboard_.reset();
  const bool running = snapshot_.running;
  publish([&](HostSnapshot& s) {
    s.activeDevice.reset();
    s.activeDeviceID.reset();
    s.status = running ? "Waiting for device" : "Stopped";
  });
  if (!lockedUse_->isProtecting()) releaseIdleDisplay();
}

void HostModel::releaseIdleDisplay() {
  if (currentSession_ || lockedUse_->isProtecting()) return;
  if (sessionPlacement_ == DesktopPlacement::extend && display_ && display_->displayID() != 0) display_->destroy();
  sessionDisplayID_ = 0;
  sessionPlacement_ = DesktopPlacement::mirror;
  if (snapshot_.privacyActive ||
      std::holds_alternative<DisplaySafetyState::AwaitingConfirmation>(safety_.phase())) {
    restoreDisplay();
  }
}

void HostModel::restoreDisplay() {
  loop_.checkCurrent();
  if (lockedUse_->isProtecting()) {
    endSession();
    return;
  }
  if (display_) {
    if (const auto failure = display_->restorePhysicalDisplays()) {
      modelLog.warning("displays not restored: " + *failure);
      publish([&](HostSnapshot& s) { s.error = *failure; });
      return;
    }
  }
  publish([](HostSnapshot& s) { s.privacyActive = false; });
  safety_.restore();
  if (displayAssertion_ != 0) {
    desktop_.displaySleep->release(displayAssertion_);
    displayAssertion_ = 0;
  }
  if (rtc_) rtc_->send(SessionMessage::Status{"Display restored."}, false);
}

void HostModel::restoreShortcutPressed() {
  loop_.checkCurrent();
  modelLog.info("restore shortcut typed");
  restoreDisplay();
}

void HostModel::displayChanged(std::uint32_t displayID, std::uint32_t flags) {
  loop_.checkCurrent();
  loop_.runAfter(kDisplaySettle, lifetime_.guard([this, displayID, flags] { displayReconfigured(flags, displayID); }))
      .detach();
}

std::uint32_t HostModel::mainDisplayID() const {
  if (!displayServer_) return 0;
  std::vector<display::DisplayInfo> displays;
  try {
    displays = displayServer_->displays();
  } catch (const std::exception& e) {
    modelLog.warning(std::string("displays unreadable: ") + e.what());
    return 0;
  }
  for (const auto& d : displays) {
    if (d.primary) return d.id;
  }
  return displays.empty() ? 0 : displays.front().id;
}

void HostModel::displayReconfigured(std::uint32_t flags, std::uint32_t displayID) {
  const bool virtualDisplay = display_ && display_->displayID() == displayID && displayID != 0;
  if ((flags & kDisplayAdded) != 0 && !virtualDisplay && snapshot_.privacyActive) restoreDisplay();
  if (!currentSession_ || sessionPlacement_ != DesktopPlacement::mirror) return;
  if ((sessionDisplayID_ == 0 || sessionDisplayID_ == displayID) &&
      (flags & (kDisplayModeChanged | kDisplayRemoved)) != 0) {
    sessionDisplayID_ = mainDisplayID();
    if (injector_) injector_->setDisplay(sessionDisplayID_);
    restartCapture(false);
  }
}

void HostModel::requestScreenRecording() {
  loop_.checkCurrent();
  permissionGuide_->show(PermissionGuide::Page::screenRecording);
  refreshPermissions();
}

void HostModel::requestAccessibility() {
  loop_.checkCurrent();
  permissionGuide_->show(PermissionGuide::Page::accessibility);
  refreshPermissions();
}

void HostModel::releaseInput() {
  if (injector_) injector_->releaseAll();
}

}  // namespace hx
