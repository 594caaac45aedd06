// The host model's two timers: the one-second health tick (lock, display
// confirmation, lease, silent peers, statistics, update readiness,
// permissions, the relay's restart) and the cursor tick twenty times a
// second.

#include <algorithm>
#include <cmath>

#include "core/codec/json_codec.h"
#include "core/protocol/computer_wording.h"
#include "host/model/host_model.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger tickLog("health");

constexpr const char* kRevokedText =
    "Screen or input access was lost. Start Halvix Host again in your desktop session.";

double clampedFraction(double value) {
  if (std::isnan(value) || value < 0) return 0;
  return std::min(value, 1.0);
}

}  // namespace

void HostModel::healthTick() {
  const MonotonicTime now = loop_.now();
  if (currentSession_) {
    if (readScreen().state != DesktopLockState::unlocked) {
      tickLog.info("screen locked: session ends");
      // An error, not the end: the device connects again and finds the
      // computer unlocked, or offers its remote unlock.
      endSessionWith(SignalMessage::Error{.message = std::string(ComputerWording::screenLocked), .failure = std::nullopt});
    }
  }
  if (const auto* waiting = std::get_if<DisplaySafetyState::AwaitingConfirmation>(&safety_.phase())) {
    if (now > waiting->deadline) {
      restoreDisplay();
      if (rtc_) rtc_->send(SessionMessage::Status{"Display restored."}, false);
    }
  }
  if (sessionLease_ && sessionLease_->expired(now)) {
    tickLog.info("session lease of " + sessionLease_->deviceID() + " ran out");
    teardownSession();
  }
  closeSilentPeers();
  if (rtc_) {
    rtc_->collectStatistics(lifetime_.guard([this, session = std::weak_ptr<RTCSession>(rtc_)](
                                                SessionStatistics statistics) {
      statisticsCollected(std::move(statistics), session);
    }));
  }
  announcePendingUpdate();
  checkPermissions();
  // The wait for the network: a failed start is never retried in a loop, but
  // once its back-off has passed.
  const bool serviceRunning = service_ && service_->isRunning();
  if (snapshot_.desiredRunning && !serviceRunning && !starting_ && now >= nextNetworkAttempt_) {
    restartService();
  }
}

void HostModel::closeSilentPeers() {
  const MonotonicTime now = loop_.now();
  std::vector<std::shared_ptr<DesktopSignal>> silent;
  for (const auto& [id, peer] : peers_) {
    if (activePeer_ == id) continue;
    if (now - peer.lastSeen > std::chrono::duration_cast<nanoseconds>(kPeerSilence)) silent.push_back(peer.wire);
  }
  for (const auto& wire : silent) {
    const Uuid id = wire->id();
    tickLog.info("signal channel of " + wire->device().id + " silent: closed");
    wire->close("No response");
    peers_.erase(id);
  }
}

void HostModel::announcePendingUpdate() {
  // The request is read once a tick: what the readiness file reports is
  // what is announced.
  std::optional<std::string> nonce = readiness().writeReadiness(
      snapshot_.screenPermission, snapshot_.inputPermission, snapshot_.running, clientDecodedFrame_, loop_.wallNow());
  if (!nonce || announcedUpdate_ == nonce) return;
  announcedUpdate_ = std::move(nonce);
  if (supportsInteractiveV2_ && rtc_) rtc_->send(SessionMessage::UpdatingHost{}, false);
}

void HostModel::checkPermissions() {
  if (++permissionTick_ < kPermissionTicks) return;
  permissionTick_ = 0;
  refreshPermissions();
  if (!currentSession_ || (snapshot_.screenPermission && snapshot_.inputPermission)) return;
  tickLog.warning("a permission was revoked: session ends");
  if (activePeer_) {
    const auto found = peers_.find(*activePeer_);
    if (found != peers_.end()) {
      sendTo(found->second,
             SignalMessage::Error{.message = kRevokedText,
                                  .failure = supportsExperience_ ? std::optional(DesktopFailureReason::permission)
                                                                 : std::nullopt});
    }
  }
  teardownSession();
  publish([](HostSnapshot& s) { s.error = "Permission was revoked."; });
}

void HostModel::statisticsCollected(SessionStatistics statistics, const std::weak_ptr<RTCSession>& session) {
  const std::shared_ptr<RTCSession> live = session.lock();
  if (!live || live != rtc_) return;
  if (capturedDisplayMode_) {
    statistics.logicalDisplaySize = DesktopLogicalSize{capturedDisplayMode_->width, capturedDisplayMode_->height};
  }
  if (supportsExperience_) {
    DesktopHealthSnapshot health;
    if (capture_) {
      const ScreenCapture::Progress progress = capture_->progress();
      health.captureFrames = progress.submittedFrames;
      health.captureIdle = progress.idle;
      health.sentFrames = statistics.media && statistics.media->frames ? *statistics.media->frames : 0;
    }
    health.failure = live->codecFailed() ? std::optional(DesktopFailureReason::codec) : captureFailure_;
    statistics.health = health;
  }
  publish([&](HostSnapshot& s) { s.statistics = statistics; });
  std::optional<TrafficCounter> signaling;
  if (activePeer_) {
    const auto found = peers_.find(*activePeer_);
    if (found != peers_.end()) signaling = found->second.wire->trafficCounter();
  }
  network_->recordStatistics(statistics, signaling);
  live->send(SessionMessage::Statistics{statistics}, false);
}

void HostModel::cursorTick() {
  if (!rtc_ || !currentSession_ || !desktop_.cursor || !displayServer_) return;
  const std::uint32_t displayID = sessionDisplayID_ != 0 ? sessionDisplayID_ : mainDisplayID();
  std::optional<display::DisplayInfo> info;
  try {
    info = displayServer_->display(displayID);
  } catch (const std::exception& e) {
    tickLog.warning(std::string("display bounds unreadable: ") + e.what());
  }
  if (!info || info->bounds.width == 0 || info->bounds.height == 0) return;
  const cursor::PointerLocation pointer = desktop_.cursor->pointer().value_or(cursor::PointerLocation{});
  const display::DisplayRect& bounds = info->bounds;
  CursorState state;
  state.point.x = clampedFraction((double(pointer.x) - bounds.x) / bounds.width);
  state.point.y = clampedFraction((double(pointer.y) - bounds.y) / bounds.height);

  // The cursor's serial stands for its image: a new image is read and
  // encoded only when the serial moved, and an image too large to send is
  // not tried again while the cursor stays.
  const std::optional<std::uint32_t> serial = desktop_.cursor->serial();
  if (serial && serial != lastCursorSerial_) {
    lastCursorSerial_ = serial;
    if (const auto image = desktop_.cursor->image()) {
      cursorGeometry_ = {double(image->hotX), double(image->hotY), double(image->width), double(image->height)};
      auto png = cursor::cursorPNG(*image);
      if (png && png->size() <= kMaxCursorPNGBytes) state.imagePNG = std::move(*png);
    }
  }
  state.hotX = cursorGeometry_.hotX;
  state.hotY = cursorGeometry_.hotY;
  state.width = cursorGeometry_.width;
  state.height = cursorGeometry_.height;
  if (injector_) state.pointerSequence = injector_->pointerSequence();
  // A still pointer costs a message only now and then.
  const MonotonicTime now = loop_.now();
  CursorState sent = state;
  sent.imagePNG.reset();
  if (!state.imagePNG && sent == lastCursorSent_ && now - lastCursorSentAt_ < kCursorRepeatInterval) return;
  lastCursorSent_ = sent;
  lastCursorSentAt_ = now;
  state.hostTime = uptimeSeconds(now);
  rtc_->send(SessionMessage::Cursor{state}, false);
}

}  // namespace hx
