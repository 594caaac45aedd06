// What a device sends during its desktop session: the dispatch of every
// session message, privacy mode, and the WebRTC session's state callbacks.

#include <cstdlib>

#include "core/protocol/connection_fault.h"
#include "host/model/host_model.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger messageLog("session");

bool keepDisplays() {
  const char* value = std::getenv(HostModel::kKeepDisplaysVariable);
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

void HostModel::handleSessionMessage(const SessionMessage& message) {
  // Every message of the session keeps its lease.
  if (sessionLease_) sessionLease_->activity(loop_.now());
  try {
    dispatchSessionMessage(message);
  } catch (const std::exception& e) {
    // A device's request that failed is answered with the reason.
    if (rtc_) rtc_->send(SessionMessage::Status{e.what()}, false);
  }
}

void HostModel::dispatchSessionMessage(const SessionMessage& message) {
  if (const auto* follow = message.get<SessionMessage::FollowIPhoneSimulator>()) {
    if (!follow->follow) {
      stopFollowingSimulator();
      return;
    }
    std::optional<std::string> model;
    if (activePeer_) {
      const auto found = peers_.find(*activePeer_);
      if (found != peers_.end() && found->second.device) model = found->second.device->hardwareModel;
    }
    followSimulator(model);
  } else if (const auto* select = message.get<SessionMessage::SelectSimulatorWindow>()) {
    followSimulator(select->preferredModel);
  } else if (const auto* terminal = message.get<SessionMessage::Terminal>()) {
    const bool allowed = currentSession_.has_value() && !lockedUse_->isProtecting();
    remoteTerminal_->handle(terminal->terminal, terminal->bytes, allowed,
                            lifetime_.guard([this](const Uuid& id, const Bytes& frame) {
                              if (rtc_) rtc_->send(SessionMessage::Terminal{id, frame}, false);
                            }));
  } else if (const auto* input = message.get<SessionMessage::Input>()) {
    if (!input->packet.event.get<InputEvent::Move>()) lastInputAt_ = loop_.now();
    ++inputCount_;
    if (injector_) injector_->deliver(input->packet);
  } else if (const auto* stream = message.get<SessionMessage::FileStream>()) {
    if (fileStream_) fileStream_->receive(stream->stream, stream->frame);
  } else if (const auto* receipt = message.get<SessionMessage::FileReceipt>()) {
    if (fileStream_) fileStream_->acceptReceipt(receipt->stream, receipt->serial, receipt->accepted);
  } else if (const auto* clipboard = message.get<SessionMessage::Clipboard>()) {
    receiveClipboard(clipboard->chunk);
  } else if (message.is<SessionMessage::RequestClipboard>()) {
    requestClipboard();
  } else if (const auto* download = message.get<SessionMessage::DownloadSelection>()) {
    downloadSelection(download->stream);
  } else if (const auto* mission = message.get<SessionMessage::OpenMissionControl>()) {
    openMissionControl(*mission);
  } else if (message.is<SessionMessage::DecodedFrame>()) {
    clientDecodedFrame_ = true;
  } else if (message.is<SessionMessage::EnablePrivacy>()) {
    enablePrivacy();
  } else if (message.is<SessionMessage::ConfirmDisplay>()) {
    safety_.confirm(loop_.now());
  } else if (message.is<SessionMessage::RestoreDisplay>()) {
    restoreDisplay();
  } else if (message.is<SessionMessage::Heartbeat>()) {
    lockedUse_->noteMediaAlive();
    if (activePeer_) {
      const auto found = peers_.find(*activePeer_);
      if (found != peers_.end()) found->second.lastSeen = loop_.now();
    }
    if (rtc_) rtc_->send(SessionMessage::Heartbeat{}, false);
  }
  // The host's own words coming back are ignored; clipboard receipts and
  // video refreshes never get here (the WebRTC session takes them).
}

void HostModel::openMissionControl(const SessionMessage::OpenMissionControl& request) {
  if (currentSession_ != request.sessionID) throw ConnectionFault::staleSession();
  if (lockedUse_->isProtecting()) throw ConnectionFault::unavailable("Not available in a private session.");
  // X11 has no window overview of its own to open.
  throw ConnectionFault::unavailable("Window overview unavailable.");
}

void HostModel::enablePrivacy() {
  if (sessionPlacement_ != DesktopPlacement::extend || keepDisplays() || !hasCapturedFrame_ || simulatorWindow_ ||
      snapshot_.privacyActive) {
    return;
  }
  safety_.prepare();
  safety_.capturedFrame(loop_.now());
  const std::optional<std::string> failure =
      display_ ? display_->deactivatePhysicalDisplays() : std::optional<std::string>("Display not ready.");
  if (failure) {
    safety_.restore();
    throw ConnectionFault::unavailable(*failure);
  }
  messageLog.info("physical displays off for the session");
  publish([](HostSnapshot& s) { s.privacyActive = true; });
  if (displayAssertion_ == 0 && desktop_.displaySleep) {
    displayAssertion_ = desktop_.displaySleep->preventDisplaySleep(kDisplayAssertionName);
  }
  if (rtc_) rtc_->send(SessionMessage::DisplayConfirmationRequired{}, false);
}

void HostModel::connectionStateChanged(webrtc::PeerConnectionState state) {
  switch (state) {
    case webrtc::PeerConnectionState::connected: {
      const std::string status = "Connected to " + snapshot_.activeDevice.value_or("device");
      publish([&](HostSnapshot& s) {
        s.status = status;
        s.error.reset();
      });
      break;
    }
    case webrtc::PeerConnectionState::disconnected:
      if (injector_) injector_->releaseAll();
      publish([](HostSnapshot& s) { s.status = "Reconnecting"; });
      break;
    case webrtc::PeerConnectionState::failed:
      teardownSession();
      break;
    default:
      break;
  }
}

void HostModel::followSimulator(const std::optional<std::string>& preferredModel) {
  if (!negotiatesSimulator_ || !currentSession_ || lockedUse_->isProtecting() || snapshot_.privacyActive) {
    if (rtc_) rtc_->send(SessionMessage::Status{"Can't switch to Simulator right now."}, false);
    return;
  }
  if (simulatorMonitor_ && !simulatorMonitor_->done()) return;
  if (starting_ || (recoveryTask_ && !recoveryTask_->done())) {
    if (rtc_) rtc_->send(SessionMessage::Status{"Try Simulator again in a moment."}, false);
    return;
  }
  simulatorMonitor_ = spawn(loop_, "simulator following",
                            [this, alive = std::weak_ptr<char>(alive_), session = *currentSession_,
                             preferredModel]() -> Task<void> {
                              if (alive.expired()) co_return;
                              co_await monitorSimulator(session, preferredModel);
                            });
}

Task<void> HostModel::monitorSimulator(Uuid sessionID, std::optional<std::string> preferredModel) {
  const std::weak_ptr<char> alive = alive_;
  const CancelToken cancel = co_await currentCancelToken();
  bool missed = false;
  const auto ended = [&] { return cancel.cancelled() || alive.expired() || currentSession_ != sessionID; };
  const auto mustStop = [&] { return lockedUse_->isProtecting() || snapshot_.privacyActive; };
  while (true) {
    if (ended()) co_return;
    if (mustStop()) {
      simulatorMonitor_.reset();
      stopFollowingSimulator();
      co_return;
    }
    if (!(recoveryTask_ && !recoveryTask_->done()) && !starting_) {
      const std::optional<SimulatorWindow> previous = simulatorWindow_;
      std::optional<SimulatorWindow> found;
      if (desktop_.findSimulatorWindow) {
        Task<std::optional<SimulatorWindow>> lookup = desktop_.findSimulatorWindow(preferredModel, previous);
        found = co_await std::move(lookup);
      }
      if (ended()) co_return;
      if (mustStop()) {
        simulatorMonitor_.reset();
        stopFollowingSimulator();
        co_return;
      }
      if (found) {
        const bool interrupted = injector_ && injector_->isDigitizerInterrupted();
        if (!previous || !found->isSameTarget(*previous) || interrupted) setSimulatorWindow(found);
        missed = false;
      } else if (!previous) {
        simulatorMonitor_.reset();
        stopFollowingSimulator();
        if (rtc_) rtc_->send(SessionMessage::Status{"Start a simulator first."}, false);
        co_return;
      } else if (!missed) {
        missed = true;
      } else {
        simulatorMonitor_.reset();
        stopFollowingSimulator();
        co_return;
      }
    }
    co_await sleepFor(loop_, kSimulatorCheck);
  }
}

void HostModel::stopFollowingSimulator() {
  if (auto monitor = std::exchange(simulatorMonitor_, std::nullopt)) monitor->cancel();
  if (simulatorWindow_) setSimulatorWindow(std::nullopt);
}

void HostModel::setSimulatorWindow(const std::optional<SimulatorWindow>& window) {
  simulatorWindow_ = window;
  displayRevision_ = Uuid::random();
  recoveryAttempt_ = 0;
  if (injector_) injector_->setSurface(Uuid::random(), nullptr);
  restartCapture(true);
}

}  // namespace hx
