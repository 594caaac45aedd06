#include "core/media/desktop_connection_state.h"

namespace hx {
namespace {

// (later - earlier) in milliseconds; a negative difference is 0.
double elapsedMS(MonotonicTime later, MonotonicTime earlier) {
  return later > earlier ? toMilliseconds(later - earlier) : 0.0;
}

}  // namespace

Uuid DesktopConnectionState::renew() {
  generation_ = Uuid::random();
  return generation_;
}

Uuid DesktopConnectionState::begin(MonotonicTime now) {
  phase_ = Phase::connecting;
  reason_.reset();
  recoveryCount_ = 0;
  firstFrameMS_.reset();
  latestRecoveryMS_.reset();
  began_ = now;
  recoveringSince_.reset();
  return renew();
}

Uuid DesktopConnectionState::replaceMedia() {
  phase_ = recoveringSince_ ? Phase::recovering : Phase::connecting;
  return renew();
}

bool DesktopConnectionState::accepts(const Uuid& g) const {
  const bool live =
      phase_ == Phase::connecting || phase_ == Phase::ready || phase_ == Phase::recovering;
  return live && g == generation_;
}

void DesktopConnectionState::receivedFrame(MonotonicTime now) {
  if (!firstFrameMS_ && began_) firstFrameMS_ = elapsedMS(now, *began_);
  if (recoveringSince_) {
    latestRecoveryMS_ = elapsedMS(now, *recoveringSince_);
    recoveringSince_.reset();
  }
  phase_ = Phase::ready;
  // A lost signalling path outlives frames: media can flow while the channel
  // that would carry a renegotiation is gone.
  if (reason_ != DesktopFailureReason::signaling) reason_.reset();
}

void DesktopConnectionState::signaling(bool available) {
  if (available) {
    if (reason_ == DesktopFailureReason::signaling) reason_.reset();
    return;
  }
  if (phase_ != Phase::ready) phase_ = Phase::recovering;
  reason_ = DesktopFailureReason::signaling;
}

void DesktopConnectionState::waitForMedia(DesktopFailureReason r, MonotonicTime now) {
  phase_ = Phase::recovering;
  reason_ = r;
  // Consecutive recoveries are measured from the first of them.
  if (!recoveringSince_) recoveringSince_ = now;
}

void DesktopConnectionState::recover(DesktopFailureReason r, MonotonicTime now) {
  waitForMedia(r, now);
  recoveryCount_ += 1;
  renew();
}

void DesktopConnectionState::pause() {
  phase_ = Phase::paused;
  reason_.reset();
  renew();
}

void DesktopConnectionState::stop() {
  phase_ = Phase::idle;
  reason_.reset();
  renew();
}

void DesktopConnectionState::fail(DesktopFailureReason r) {
  phase_ = Phase::needsAttention;
  reason_ = r;
  renew();
}

}  // namespace hx
