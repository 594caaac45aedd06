// The host model's screen capture: the start for a session, the handlers of
// each capture, and the recovery that restarts a failed capture a bounded
// number of times.

#include <cmath>

#include "core/protocol/connection_fault.h"
#include "host/model/host_model.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger captureLog("capture");

std::int64_t roundedPoints(double value) { return static_cast<std::int64_t>(std::llround(value)); }

}  // namespace

std::optional<CapturedDisplayMode> HostModel::displayMode(std::uint32_t displayID) const {
  // The virtual display has points of its own (twice the pixels in HiDPI);
  // a physical display's points are its pixels.
  if (display_ && displayID != 0 && display_->displayID() == displayID) {
    return CapturedDisplayMode{display_->logicalWidth(), display_->logicalHeight(), display_->hiDPI()};
  }
  if (!displayServer_) return std::nullopt;
  try {
    if (const auto info = displayServer_->display(displayID)) {
      return CapturedDisplayMode{info->bounds.width, info->bounds.height, false};
    }
  } catch (const std::exception& e) {
    captureLog.warning(std::string("display mode unreadable: ") + e.what());
  }
  return std::nullopt;
}

Task<void> HostModel::startCapture(std::shared_ptr<RTCSession> rtc) {
  const std::weak_ptr<char> alive = alive_;
  const CancelToken cancel = co_await currentCancelToken();
  if (sessionPlacement_ == DesktopPlacement::extend && display_) {
    if (const auto text = display_->ensureRequestedMode()) throw ConnectionFault::unavailable(*text);
  }
  if (!desktop_.captureSource) throw ConnectionFault::unavailable("Display not ready.");
  ensureQueues();
  const std::optional<Uuid> sessionID = currentSession_;
  // The previous capture is left to whoever replaced it: the recovery task
  // and the teardown stop theirs.
  std::shared_ptr<ScreenCapture> capture = ScreenCapture::create(loop_, *videoQueue_, desktop_.captureSource());
  capture_ = capture;
  capture->onVideo = [session = std::weak_ptr<RTCSession>(rtc)](std::shared_ptr<const PixelBuffer> picture,
                                                                 std::int64_t timestampNs,
                                                                 const DesktopCaptureMetadata& metadata) {
    if (auto live = session.lock()) live->feedVideo(std::move(picture), timestampNs, metadata);
  };

  const Uuid startRevision = displayRevision_;
  const std::uint32_t displayID = sessionDisplayID_ != 0 ? sessionDisplayID_ : mainDisplayID();
  const std::optional<CapturedDisplayMode> mode = displayMode(displayID);
  const std::optional<SimulatorWindow> window = simulatorWindow_;
  const Uuid surfaceID = Uuid::random();
  if (negotiatesSimulator_ && window) {
    // The followed window's touches go to its simulator's digitizer.
    std::shared_ptr<SimulatorTarget> target;
    if (desktop_.makeSimulatorTarget) {
      Task<std::shared_ptr<SimulatorTarget>> making = desktop_.makeSimulatorTarget(*window);
      target = co_await std::move(making);
    }
    if (alive.expired() || currentSession_ != sessionID || capture_ != capture || cancel.cancelled()) co_return;
    if (!target) throw ConnectionFault::unavailable("Simulator not ready.");
    if (injector_) injector_->setSurface(surfaceID, std::move(target));
  } else if (negotiatesSimulator_ && injector_) {
    injector_->setSurface(surfaceID, nullptr);
  }

  const std::weak_ptr<ScreenCapture> weakCapture = capture;
  const std::weak_ptr<RTCSession> weakRtc = rtc;
  if (sessionID) {
    const Uuid session = *sessionID;
    capture->onFirstFrame = lifetime_.guard([this, session, weakCapture, weakRtc, startRevision, mode, displayID,
                                             surfaceID] {
      captureFirstFrame(session, weakCapture, weakRtc, startRevision, mode, displayID, surfaceID);
    });
    capture->onFailure = lifetime_.guard([this, session, weakCapture](const std::string& reason) {
      captureFailed(session, weakCapture, reason);
    });
  }

  if (desktop_.userActivity) desktop_.userActivity->declare(kUserActivityName);
  const Quality quality = window ? Quality::sharp : quality_;
  std::vector<std::uint32_t> excluded;
  if (lockedUse_->isProtecting()) excluded = lockedUse_->excludedWindows();
  co_await capture->start(displayID, quality, frameRate_, false, std::move(excluded), window);
  if (alive.expired()) co_return;
  if (currentSession_ != sessionID || capture_ != capture || cancel.cancelled()) {
    // Started for a session or capture that has moved on meanwhile.
    try {
      co_await capture->stop();
    } catch (const std::exception& e) {
      captureLog.warning(std::string("late capture not stopped: ") + e.what());
    }
  }
}

void HostModel::captureFirstFrame(const Uuid& sessionID, const std::weak_ptr<ScreenCapture>& capture,
                                  const std::weak_ptr<RTCSession>& rtc, const Uuid& startRevision,
                                  const std::optional<CapturedDisplayMode>& mode, std::uint32_t displayID,
                                  const Uuid& surfaceID) {
  if (currentSession_ != sessionID || capture.lock() != capture_ || displayRevision_ != startRevision) return;
  hasCapturedFrame_ = true;
  captureFailure_.reset();
  recoveryAttempt_ = 0;
  capturedDisplayMode_ = simulatorWindow_ ? std::nullopt : mode;
  resizeRollbackMode_.reset();
  if (!negotiatesSimulator_) return;
  double width = 0;
  double height = 0;
  std::optional<NormalizedRect> deviceScreen;
  if (simulatorWindow_) {
    width = simulatorWindow_->frame.width;
    height = simulatorWindow_->frame.height;
    deviceScreen = simulatorWindow_->normalizedScreenRect();
  } else if (const auto points = displayMode(displayID)) {
    width = points->width;
    height = points->height;
  }
  captureSurface_ = CaptureSurface{.id = surfaceID,
                                   .simulator = simulatorWindow_.has_value(),
                                   .width = roundedPoints(width),
                                   .height = roundedPoints(height),
                                   .deviceScreen = deviceScreen};
  if (auto session = rtc.lock()) session->send(SessionMessage::CaptureSurface{*captureSurface_}, false);
}

void HostModel::captureFailed(const Uuid& sessionID, const std::weak_ptr<ScreenCapture>& capture,
                              const std::string& reason) {
  if (currentSession_ != sessionID || capture.lock() != capture_) return;
  captureLog.warning("capture of session " + sessionID.toString() + " failed: " + reason);
  captureFailure_ = DesktopFailureReason::capture;
  publish([&](HostSnapshot& s) {
    s.status = "Reconnecting";
    s.error = reason;
  });
  restartCapture(false);
}

void HostModel::restartCapture(bool immediate) {
  captureRestarts_.push_back(immediate);
  if ((recoveryTask_ && !recoveryTask_->done()) || !currentSession_ || !rtc_ ||
      recoveryAttempt_ > kMaxRecoveryAttempts) {
    return;
  }
  Seconds delay = kImmediateRestartDelay;
  if (!immediate) {
    delay = Seconds(recoveryAttempt_ + 1);
    ++recoveryAttempt_;
  }
  recoveryTask_ = spawn(loop_, "capture recovery",
                        [this, alive = std::weak_ptr<char>(alive_), previous = capture_, delay,
                         session = *currentSession_, rtc = rtc_]() -> Task<void> {
                          if (alive.expired()) co_return;
                          co_await runRecovery(previous, delay, session, rtc);
                        });
}

Task<void> HostModel::runRecovery(std::shared_ptr<ScreenCapture> previous, Seconds delay, Uuid sessionID,
                                  std::shared_ptr<RTCSession> rtc) {
  const std::weak_ptr<char> alive = alive_;
  const CancelToken cancel = co_await currentCancelToken();
  if (previous) {
    try {
      co_await previous->stop();
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      captureLog.warning(std::string("failed capture not stopped: ") + e.what());
    }
  }
  co_await sleepFor(loop_, delay);
  if (alive.expired() || currentSession_ != sessionID || cancel.cancelled()) co_return;
  const Uuid restartRevision = displayRevision_;
  std::optional<std::string> failure;
  try {
    co_await startCapture(rtc);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (alive.expired() || currentSession_ != sessionID || cancel.cancelled()) co_return;
  recoveryTask_.reset();
  if (!failure) {
    publish([](HostSnapshot& s) { s.error.reset(); });
    if (displayRevision_ != restartRevision) restartCapture(true);
    co_return;
  }
  captureLog.warning("capture restart of session " + sessionID.toString() + " failed: " + *failure);
  publish([&](HostSnapshot& s) { s.error = *failure; });
  if (simulatorWindow_) {
    // Following the Simulator: back to the whole display.
    if (rtc_) rtc_->send(SessionMessage::Status{"Returning to desktop."}, false);
    stopFollowingSimulator();
    co_return;
  }
  if (displayRevision_ == restartRevision && resizeRollbackMode_ && !lockedUse_->isProtecting() &&
      !snapshot_.privacyActive && display_) {
    const CapturedDisplayMode rollback = *std::exchange(resizeRollbackMode_, std::nullopt);
    if (!display_->createWidth(rollback.width, rollback.height, rollback.hiDPI)) {
      if (rtc_) rtc_->send(SessionMessage::Status{"Restoring display size."}, false);
      displayRevision_ = Uuid::random();
    }
  }
  if (recoveryAttempt_ > kMaxRecoveryAttempts) {
    endSession();
    publish([](HostSnapshot& s) { s.status = "Screen capture unavailable"; });
  } else {
    restartCapture(false);
  }
}

}  // namespace hx
