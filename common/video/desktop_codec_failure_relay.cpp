#include "common/video/desktop_codec_failure_relay.h"

#include <utility>

namespace hx {

std::shared_ptr<DesktopCodecFailureRelay> DesktopCodecFailureRelay::create(EventLoop& loop,
                                                                           bool refinementEnabled) {
  return std::shared_ptr<DesktopCodecFailureRelay>(
      new DesktopCodecFailureRelay(loop, refinementEnabled));
}

DesktopCodecFailureRelay::DesktopCodecFailureRelay(EventLoop& loop, bool refinementEnabled)
    : loop_(loop),
      refinementEnabled_(refinementEnabled),
      budget_(refinementEnabled, std::nullopt) {}

void DesktopCodecFailureRelay::setCallback(std::function<void()> callback) {
  callback_ = std::move(callback);
}

void DesktopCodecFailureRelay::resetRefinement() {
  budget_ = DesktopHEVCBudget(refinementEnabled_, std::nullopt);
  latestContent_.reset();
  encoderBusy_ = false;
  encoderReady_ = false;
  refinementPendingUntil_.reset();
  refinementSupported_ = true;
  ++epoch_;
  meter_.reset();
  feedbackAt_.reset();
  previousLoss_.reset();
  noNewLoss_ = false;
  sendWaitMS_.reset();
}

// --- the session ---------------------------------------------------------------

void DesktopCodecFailureRelay::requestRefresh() {
  std::lock_guard guard(lock_);
  refreshPending_ = true;
}

void DesktopCodecFailureRelay::requestReset() {
  std::lock_guard guard(lock_);
  resetPending_ = true;
}

void DesktopCodecFailureRelay::noteContent(const DesktopCaptureMetadata& metadata,
                                           MonotonicTime now) {
  if (metadata.refinement) return;
  std::lock_guard guard(lock_);
  latestContent_ = metadata;
  budget_.observe(metadata, now);
}

void DesktopCodecFailureRelay::noteReplaced() {
  std::lock_guard guard(lock_);
  meter_.replace();
}

std::int64_t DesktopCodecFailureRelay::currentEpoch() const {
  std::lock_guard guard(lock_);
  return epoch_;
}

std::optional<DesktopCaptureMetadata> DesktopCodecFailureRelay::refinementDue(MonotonicTime now) {
  std::lock_guard guard(lock_);
  if (!encoderReady_ || !refinementSupported_ || !latestContent_) return std::nullopt;
  if (refinementPendingUntil_ && now < *refinementPendingUntil_) return std::nullopt;
  DesktopHEVCBudget::Path path;
  path.sendWaitMS = sendWaitMS_;
  if (feedbackAt_) path.feedbackAge = now - *feedbackAt_;
  path.noNewLoss = noNewLoss_;
  path.encoderIdle = !encoderBusy_;
  path.keyframePending = refreshPending_;
  if (!budget_.shouldRefine(now, path)) return std::nullopt;
  refinementPendingUntil_ = now + refinementWait;
  meter_.submitRefinement();
  DesktopCaptureMetadata refinement = *latestContent_;
  refinement.refinement = true;
  return refinement;
}

void DesktopCodecFailureRelay::noteFeedback(std::optional<double> sendWaitMS,
                                            std::optional<std::int64_t> packetsLost,
                                            MonotonicTime now) {
  std::lock_guard guard(lock_);
  sendWaitMS_ = sendWaitMS;
  feedbackAt_ = now;
  noNewLoss_ = packetsLost && previousLoss_ && *packetsLost == *previousLoss_;
  previousLoss_ = packetsLost;
}

bool DesktopCodecFailureRelay::encoderReady() const {
  std::lock_guard guard(lock_);
  return encoderReady_;
}

DesktopEncoderSnapshot DesktopCodecFailureRelay::snapshot(MonotonicTime now) {
  std::lock_guard guard(lock_);
  return meter_.snapshot(now);
}

// --- the encoder ---------------------------------------------------------------

void DesktopCodecFailureRelay::claimOwner(const Uuid& encoder) {
  std::lock_guard guard(lock_);
  resetRefinement();
  encoderOwner_ = encoder;
}

void DesktopCodecFailureRelay::releaseOwner(const std::optional<Uuid>& encoder) {
  std::lock_guard guard(lock_);
  // A release by an encoder that no longer owns the relay leaves the newer
  // owner's state alone.
  if (encoder && encoder != encoderOwner_) return;
  resetRefinement();
  encoderOwner_.reset();
}

void DesktopCodecFailureRelay::markReady(const std::optional<Uuid>& encoder) {
  std::lock_guard guard(lock_);
  if (encoder && encoder != encoderOwner_) {
    resetRefinement();
    encoderOwner_ = encoder;
  }
  encoderReady_ = true;
}

void DesktopCodecFailureRelay::noteSubmitted(
    const std::optional<DesktopCaptureMetadata>& metadata) {
  std::lock_guard guard(lock_);
  encoderBusy_ = true;
  if (metadata) {
    meter_.property("metadataBridge", 0);
    // The granted refinement is on its way: the next grant waits only for
    // the budget's own spacing.
    if (metadata->refinement) refinementPendingUntil_.reset();
  } else if (latestContent_) {
    // Frames reach the encoder without their capture metadata: refinement
    // frames could no longer be told apart.
    refinementSupported_ = false;
    meter_.property("metadataBridge", -1);
  }
}

void DesktopCodecFailureRelay::noteEncoded(const std::optional<Uuid>& owner, std::int64_t bytes,
                                           double milliseconds, bool key,
                                           const std::optional<DesktopCaptureMetadata>& metadata) {
  std::lock_guard guard(lock_);
  if (owner && owner != encoderOwner_) return;
  encoderBusy_ = false;
  const bool refinement = metadata && metadata->refinement;
  meter_.encoded(bytes, milliseconds, key, refinement,
                 metadata ? std::optional(metadata->generation) : std::nullopt);
  if (refinement) budget_.completed(metadata->generation);
}

void DesktopCodecFailureRelay::noteNotDelivered(const Uuid& encoder) {
  std::lock_guard guard(lock_);
  if (encoderOwner_ == encoder) encoderBusy_ = false;
}

void DesktopCodecFailureRelay::noteSkipped() {
  std::lock_guard guard(lock_);
  meter_.skip();
}

int DesktopCodecFailureRelay::qpFloor(int base, std::uint32_t bitrateKbps, bool first, bool key,
                                      const std::optional<DesktopCaptureMetadata>& metadata,
                                      bool keyBudget) {
  std::lock_guard guard(lock_);
  const bool refinement = refinementSupported_ && metadata && metadata->refinement &&
                          latestContent_ && latestContent_->generation == metadata->generation;
  return budget_.qp({.base = base,
                     .bitrateKbps = bitrateKbps,
                     .first = first,
                     .key = key,
                     .refinement = refinement,
                     .keyBudget = keyBudget});
}

void DesktopCodecFailureRelay::noteProperty(const std::string& name, std::int64_t status) {
  std::lock_guard guard(lock_);
  meter_.property(name, status);
  if (name == "minimumQP" && status != 0) refinementSupported_ = false;
}

bool DesktopCodecFailureRelay::takeRefresh() {
  std::lock_guard guard(lock_);
  return std::exchange(refreshPending_, false);
}

// --- the decoder and any codec ---------------------------------------------------

bool DesktopCodecFailureRelay::takeReset() {
  std::lock_guard guard(lock_);
  return std::exchange(resetPending_, false);
}

void DesktopCodecFailureRelay::reportFailure() {
  loop_.post([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (self && self->callback_) self->callback_();
  });
}

std::optional<Uuid> DesktopCodecFailureRelay::encoderOwner() const {
  std::lock_guard guard(lock_);
  return encoderOwner_;
}

bool DesktopCodecFailureRelay::encoderBusy() const {
  std::lock_guard guard(lock_);
  return encoderBusy_;
}

bool DesktopCodecFailureRelay::refinementSupported() const {
  std::lock_guard guard(lock_);
  return refinementSupported_;
}

}  // namespace hx
