#include "core/media/desktop_connection_state.h"

namespace hx {
namespace {

// (later − earlier) in milliseconds; a negative or undefined difference is 0.
double elapsedMS(double later, double earlier) {
  const double seconds = later - earlier;
  return seconds > 0.0 ? seconds * 1000.0 : 0.0;
}

}  // namespace

Uuid DesktopConnectionState::renew() {
  generation = Uuid::random();
  return generation;
}

Uuid DesktopConnectionState::begin(double now) {
  phase = Phase::connecting;
  reason.reset();
  recoveryCount = 0;
  firstFrameMS.reset();
  latestRecoveryMS.reset();
  began = now;
  recoveringSince.reset();
  return renew();
}

Uuid DesktopConnectionState::replaceMedia() {
  phase = recoveringSince ? Phase::recovering : Phase::connecting;
  return renew();
}

bool DesktopConnectionState::accepts(const Uuid& g) const {
  const bool live =
      phase == Phase::connecting || phase == Phase::ready || phase == Phase::recovering;
  return live && g == generation;
}

void DesktopConnectionState::receivedFrame(double now) {
  if (!firstFrameMS && began) firstFrameMS = elapsedMS(now, *began);
  if (recoveringSince) {
    latestRecoveryMS = elapsedMS(now, *recoveringSince);
    recoveringSince.reset();
  }
  phase = Phase::ready;
  // A lost signalling path outlives frames: media can flow while the channel
  // that would carry a renegotiation is gone.
  if (reason != DesktopFailureReason::signaling) reason.reset();
}

void DesktopConnectionState::signaling(bool available) {
  if (available) {
    if (reason == DesktopFailureReason::signaling) reason.reset();
    return;
  }
  if (phase != Phase::ready) phase = Phase::recovering;
  reason = DesktopFailureReason::signaling;
}

void DesktopConnectionState::waitForMedia(DesktopFailureReason r, double now) {
  phase = Phase::recovering;
  reason = r;
  // Consecutive recoveries are measured from the first of them.
  if (!recoveringSince) recoveringSince = now;
}

void DesktopConnectionState::recover(DesktopFailureReason r, double now) {
  waitForMedia(r, now);
  recoveryCount += 1;
  renew();
}

void DesktopConnectionState::pause() {
  phase = Phase::paused;
  reason.reset();
  renew();
}

void DesktopConnectionState::stop() {
  phase = Phase::idle;
  reason.reset();
  renew();
}

void DesktopConnectionState::fail(DesktopFailureReason r) {
  phase = Phase::needsAttention;
  reason = r;
  renew();
}

}  // namespace hx
